// Panics: failures that end the work that raised them (an exception that reaches
// std::terminate, a fatal signal). One process-wide chain of hooks runs on the failing thread:
// a hook installed later runs first and reaches the earlier ones only through the hook it
// took the place of (`take_hook` then `set_hook`). At the end of the chain stands the default
// report on standard error.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marrowvane_core::panic {

struct Info {
  // "main" for the thread that started the program, "unnamed" for other threads without one.
  std::string thread;
  std::string message;
  // "file:line:column", when known.
  std::optional<std::string> location;
};

using Hook = std::function<void(const Info&)>;

// The hook in place now (the default report when none was set), leaving the default in place.
Hook take_hook();
// Puts this hook at the head of the chain.
void set_hook(Hook hook);

// Runs the chain for a failure on the calling thread. A panic inside a hook is not chained again.
void raise(const Info& info);
// The calling thread's name as panics give it.
std::string thread_name();
// The message of a failure in flight: an exception's what(), or "a panic with no message".
std::string message_of(std::exception_ptr e);

// Makes std::terminate run the chain once (for the exception in flight) before the handler
// that was in place, kept, ends the process. Installing it twice changes nothing.
void hook_terminate();

}  // namespace marrowvane_core::panic
