#include "core/url.h"

namespace marrowvane_core::url {

std::optional<std::string_view> host(std::string_view url) {
  if (size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const size_t close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return url.substr(1, close - 1);
  }
  return url.substr(0, url.find(':'));
}

}  // namespace marrowvane_core::url
