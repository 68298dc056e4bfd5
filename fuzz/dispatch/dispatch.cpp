// The entry points of the one fuzz program that holds every target. Each target's source defines
// its own marrowvane_fuzz_<name> in place of LLVMFuzzerTestOneInput; the program runs the target
// named by the name it was started under, fuzz_<name> (a link to the program), so every
// target is started as if it were a program of its own. MARROWVANE_FUZZ_TARGET names one instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define MARROWVANE_FUZZ_TARGET(name) extern "C" int marrowvane_fuzz_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef MARROWVANE_FUZZ_TARGET

namespace {

using Entry = int (*)(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;
  Entry run;
};

constexpr Target kTargets[] = {
#define MARROWVANE_FUZZ_TARGET(name) {#name, marrowvane_fuzz_##name},
#include "fuzz_targets.inc"
#undef MARROWVANE_FUZZ_TARGET
};

Entry chosen = nullptr;

std::string_view target_name(const char* program) {
  if (const char* named = std::getenv("MARROWVANE_FUZZ_TARGET"); named && *named) return named;
  std::string_view name = program ? program : "";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "fuzz_";
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view name = target_name(*argc > 0 ? (*argv)[0] : nullptr);
  for (const Target& t : kTargets) {
    if (t.name == name) {
      chosen = t.run;
      // One empty input first, outside the time limit of each input: a target's one-time set-up
      // (a window's fonts, say) can take longer than that limit on a loaded machine.
      static const uint8_t kNothing = 0;
      (void)chosen(&kNothing, 0);
      return 0;
    }
  }
  std::fprintf(stderr, "no fuzz target named \"%.*s\": start the program as fuzz_<target> or set "
               "MARROWVANE_FUZZ_TARGET; the targets are:\n", static_cast<int>(name.size()), name.data());
  for (const Target& t : kTargets) std::fprintf(stderr, "  %.*s\n", static_cast<int>(t.name.size()), t.name.data());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return chosen(data, size); }
