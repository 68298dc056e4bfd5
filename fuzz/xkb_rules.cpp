// The X server's keyboard rules property, read into keyboard languages: whatever the bytes, the
// reader gives at most one language per layout, each once, and never fails.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

// The reader has no X dependency, so it is compiled in here.
#include "platform/x11/key_names.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view names(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto languages = marrowvane_platform::x11::languages_of_rules(names, data[0]);
  std::set<std::string> seen(languages.begin(), languages.end());
  if (seen.size() != languages.size()) __builtin_trap();
  for (const auto& l : languages)
    if (l.empty() || l.size() > 3) __builtin_trap();
  return 0;
}
