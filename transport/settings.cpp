/*
 * Names the congestion controllers and picks one from MARROWVANE_CONGESTION, falling back to BBR
 * for an unset, non-UTF-8 or unknown value.
 */
#include "transport/settings.h"

#include <cstdlib>

#include "core/log.h"

namespace marrowvane_transport {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // A lead byte needs all n continuation bytes inside the string: for "\xE2\x82" (size 2), n = 2
    // and 0 + 2 >= 2, so it fails.
    if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string_view congestion_name(Congestion c) {
  switch (c) {
    case Congestion::Cubic: return "cubic";
    case Congestion::NewReno: return "newreno";
    case Congestion::Bbr: return "bbr";
  }
  return "bbr";
}

Congestion congestion_from_env() {
  const char* value = std::getenv("MARROWVANE_CONGESTION");
  if (!value) return Congestion::Bbr;
  std::string_view v(value);
  // Checked before the warning, so the log line only ever prints valid UTF-8; such a value falls
  // back without one.
  if (!valid_utf8(v)) return Congestion::Bbr;
  if (v == "cubic") return Congestion::Cubic;
  if (v == "newreno") return Congestion::NewReno;
  if (v == "bbr") return Congestion::Bbr;
  marrowvane_core::log::warn("marrowvane_transport::settings", "MARROWVANE_CONGESTION={} is not cubic, newreno or bbr; using bbr", v);
  return Congestion::Bbr;
}

}  // namespace marrowvane_transport
