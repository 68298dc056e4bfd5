#include "core/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace marrowvane_core {

namespace {

[[noreturn]] void give_up(const std::string& why) {
  // A forwarder has nothing to return: say why before ending, on stderr since the log may be
  // what was being set up.
  std::fprintf(stderr, "marrowvane: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Status SharedLibrary::load() {
  std::call_once(once_, [this] {
    // RTLD_LOCAL keeps the library's names from standing in for anyone else's.
    void* handle = dlopen(file_, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      failure_ = fmt::format("could not load {} ({}): {}", role_, file_, why ? why : "unknown reason");
      return;
    }
    handle_.store(handle, std::memory_order_release);
  });
  if (handle_.load(std::memory_order_acquire)) return {};
  return fail(failure_);
}

void* SharedLibrary::entry(const char* name) {
  if (auto loaded = load(); !loaded) give_up(loaded.error().chain());
  void* handle = handle_.load(std::memory_order_acquire);
  dlerror();
  void* address = dlsym(handle, name);
  if (!address) give_up(fmt::format("{} ({}) has no function {}", role_, file_, name));
  return address;
}

}  // namespace marrowvane_core
