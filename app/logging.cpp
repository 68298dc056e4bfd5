/*
 * Sets up a run's logging: a filter built from the defaults, which MARROWVANE_LOG can replace, an
 * optional style from MARROWVANE_LOG_STYLE, an optional log file held in the cache folder, and a
 * panic hook. Both init_logging and init_stderr_logging go through apply_environment and then
 * hook_panics, so either entry leaves the same hook in place.
 */
#include "app/logging.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/panic.h"
#include "core/threads.h"

namespace marrowvane::logging {

namespace log = marrowvane_core::log;
namespace panic = marrowvane_core::panic;

std::atomic<bool> DETAILED_THIS_RUN{false};

namespace {

void apply_environment(std::string filter) {
  // The variable replaces the whole filter rather than adding to it, so a run asked to be detailed
  // loses that part when MARROWVANE_LOG is set.
  if (const char* env = std::getenv("MARROWVANE_LOG")) filter = env;
  log::set_filter(filter);
  if (const char* style = std::getenv("MARROWVANE_LOG_STYLE")) log::set_style(style);
}

}  // namespace

std::string run_filter(bool detailed) {
  std::string filter(log::kDefaultFilter);
  // With detailed on, the result is the default filter, a comma, then the detailed filter's text.
  if (detailed) filter += "," + std::string(log::kDetailedFilter);
  return filter;
}

std::optional<std::filesystem::path> init_logging(const std::optional<std::filesystem::path>& cache_dir, bool detailed) {
  // Only ever set here, never cleared, so a later call with detailed false leaves it true.
  if (detailed) DETAILED_THIS_RUN = true;
  std::optional<std::filesystem::path> file;
  // Held until this copy knows it is the one that runs: a second copy adds to the running
  // copy's file only that it gives way, not how it started.
  if (cache_dir) file = log::hold_log_file(*cache_dir);
  apply_environment(run_filter(detailed));
  hook_panics();
  return file;
}

void init_stderr_logging(std::string_view filter) {
  apply_environment(std::string(filter));
  hook_panics();
}

void hook_panics() {
  // call_once keeps the hook from joining the chain twice when both init functions run, which
  // would log each panic twice.
  static std::once_flag once;
  std::call_once(once, [] {
    auto previous = panic::take_hook();
    panic::set_hook([previous](const panic::Info& info) {
      log::error("marrowvane::logging", "thread '{}' panicked: {}", info.thread, info.message);
      // The log line comes first, then whatever hook was installed before this one.
      previous(info);
    });
    panic::hook_terminate();
  });
}

std::string panic_message(std::string_view what) {
  std::string name = panic::thread_name();
  return "thread '" + name + "' panicked: " + std::string(what);
}

std::string log_place(const std::optional<std::filesystem::path>& file) {
  return file ? file->string() : "standard error only";
}

}  // namespace marrowvane::logging
