// An update archive's entries are outside bytes until the manifest's digest pins them: any zip
// bytes give a plan whose every name stays inside the folder it unpacks into, or a refusal.
#include <cstdint>
#include <string_view>

#include "core/update/install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto plan = marrowvane_core::update::plan_archive(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!plan) return 0;
  for (const auto& e : *plan) {
    if (e.name.empty() || e.name.front() == '/' || e.name.find('\\') != std::string::npos) __builtin_trap();
    if (e.name == ".." || e.name.starts_with("../") || e.name.find("/../") != std::string::npos ||
        e.name.ends_with("/.."))
      __builtin_trap();
  }
  return 0;
}
