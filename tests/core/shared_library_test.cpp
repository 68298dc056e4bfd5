// A library opened on first use: its functions reached by their own names, a missing library
// or function reported with its name, and a call that cannot be served ending the process with
// that reason rather than jumping nowhere.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/shared_library.h"

namespace {

// zlib is on every system the program runs on, and nothing in the tests calls this function
// of it, so the forwarder below is its only caller.
marrowvane_core::SharedLibrary g_zlib("libz.so.1", "the compression library zlib");

}  // namespace

MARROWVANE_FORWARD(g_zlib, uLong, zlibCompileFlags, (void), ())

namespace {

TEST(SharedLibrary, AForwarderCallsTheLibrarysOwnFunction) {
  void* handle = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto real = reinterpret_cast<uLong (*)()>(dlsym(handle, "zlibCompileFlags"));
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(zlibCompileFlags(), real());
  EXPECT_TRUE(g_zlib.load());
  EXPECT_EQ(g_zlib.entry("zlibCompileFlags"), reinterpret_cast<void*>(real));
  dlclose(handle);
}

TEST(SharedLibrary, AMissingLibraryIsNamedEveryTime) {
  marrowvane_core::SharedLibrary missing("libmarrowvane-absent.so.1", "a library that is not there");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = missing.load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("could not load a library that is not there (libmarrowvane-absent.so.1)"),
              std::string::npos)
        << loaded.error().message();
  }
}

TEST(SharedLibraryDeathTest, ACallThatCannotBeServedEndsTheProcessSayingWhy) {
  marrowvane_core::SharedLibrary missing("libmarrowvane-absent.so.1", "a library that is not there");
  EXPECT_DEATH(missing.entry("anything"), "could not load a library that is not there");
  EXPECT_DEATH(g_zlib.entry("marrowvane_no_such_function"),
               "the compression library zlib \\(libz.so.1\\) has no function marrowvane_no_such_function");
}

}  // namespace
