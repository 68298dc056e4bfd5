#include "app/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "core/log.h"
#include "core/threads.h"

namespace marrowvane::logging {

namespace log = marrowvane_core::log;

std::atomic<bool> DETAILED_THIS_RUN{false};

namespace {

std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
  std::string what = "an unknown failure";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  } else {
    what = "terminate called without an active exception";
  }
  log::error("marrowvane::logging", "{}", panic_message(what));
  if (g_previous) g_previous();
  std::abort();
}

void apply_environment(std::string filter) {
  if (const char* env = std::getenv("MARROWVANE_LOG")) filter = env;
  log::set_filter(filter);
  if (const char* style = std::getenv("MARROWVANE_LOG_STYLE")) log::set_style(style);
}

}  // namespace

std::string run_filter(bool detailed) {
  std::string filter(log::kDefaultFilter);
  if (detailed) filter += "," + std::string(log::kDetailedFilter);
  return filter;
}

std::optional<std::filesystem::path> init_logging(const std::optional<std::filesystem::path>& cache_dir, bool detailed) {
  if (detailed) DETAILED_THIS_RUN = true;
  std::optional<std::filesystem::path> file;
  if (cache_dir) file = log::open_log_file(*cache_dir);
  apply_environment(run_filter(detailed));
  hook_panics();
  return file;
}

void init_stderr_logging(std::string_view filter) {
  apply_environment(std::string(filter));
  hook_panics();
}

void hook_panics() {
  auto previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous = previous;
}

std::string panic_message(std::string_view what) {
  std::string name = marrowvane_core::threads::current_name();
  if (name.empty()) name = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) ? "main" : "unnamed";
  return "thread '" + name + "' panicked: " + std::string(what);
}

std::string log_place(const std::optional<std::filesystem::path>& file) {
  return file ? file->string() : "standard error only";
}

}  // namespace marrowvane::logging
