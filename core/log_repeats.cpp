#include "core/log_repeats.h"

#include <fmt/format.h>

namespace marrowvane_core::log {

std::optional<uint64_t> Repeats::admit(std::string_view kind, std::string_view source) {
  const auto now = clock::now();
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(kind), std::string(source));
  if (!seen_.contains(key) && seen_.size() >= kMostSources) {
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second.logged > quiet_ && entry.second.held == 0; });
    // Many sources at once (made-up keys): they share one entry, so the log stays bounded.
    if (seen_.size() >= kMostSources) key.second.clear();
  }
  auto [it, fresh] = seen_.try_emplace(std::move(key), Seen{now, 0});
  if (fresh) return uint64_t{0};
  if (now - it->second.logged <= quiet_) {
    ++it->second.held;
    return std::nullopt;
  }
  const uint64_t held = it->second.held;
  it->second = Seen{now, 0};
  return held;
}

std::string Repeats::held_back(uint64_t count) {
  return count == 0 ? std::string() : fmt::format(" (and {} more like it)", count);
}

std::string clip_quoted(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  size_t cut = most;
  // Back to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace marrowvane_core::log
