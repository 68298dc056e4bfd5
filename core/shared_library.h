// A system library opened on first use rather than at start: a library that only some runs need
// (the window's toolkit, the HTTPS client) costs a process that never uses it neither loading
// time nor memory. Callers reach its functions through forwarders of the same names
// (`MARROWVANE_FORWARD`), so the code that calls them reads as if the library were linked.
//
// Any thread may call; the library is opened once and stays open until the process ends.
// `load` says whether the library can be had and why not; a forwarder called although it cannot
// ends the process with that reason, since it has no value to return.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/error.h"

namespace marrowvane_core {

class SharedLibrary {
 public:
  // `file` is the library's versioned file name ("libglfw.so.3"); `role` says what it is for,
  // in the failure ("the window's toolkit").
  constexpr SharedLibrary(const char* file, const char* role) : file_(file), role_(role) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the library unless it is open; a failure names the file and the loader's reason, and
  // is given again on every later call.
  [[nodiscard]] Status load();
  // The address of `name`; ends the process with a clear message when the library or the name
  // cannot be had.
  void* entry(const char* name);

  template <class Function>
  Function entry_as(const char* name) {
    return reinterpret_cast<Function>(entry(name));
  }

 private:
  const char* file_;
  const char* role_;
  std::once_flag once_;
  std::atomic<void*> handle_{nullptr};
  std::string failure_;
};

}  // namespace marrowvane_core

// The name as the library exports it: a header that renames its functions by macro (ICU's
// version suffix) is followed.
#define MARROWVANE_EXPORTED_NAME_(name) #name
#define MARROWVANE_EXPORTED_NAME(name) MARROWVANE_EXPORTED_NAME_(name)

// Defines the C function `name` (declared by the library's own header, which checks the
// signature) as a call through `library`, resolved on the first call.
#define MARROWVANE_FORWARD(library, ret, name, params, args)                                     \
  extern "C" ret name params {                                                                   \
    static const auto real = (library).entry_as<decltype(&::name)>(MARROWVANE_EXPORTED_NAME(name)); \
    return real args;                                                                            \
  }
