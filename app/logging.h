// Logging for a run of the program: the filter (or MARROWVANE_LOG), colour (MARROWVANE_LOG_STYLE),
// the log file in the cache folder, and a last line for a failure that ends a thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marrowvane::logging {

// Set once at start when the settings asked for a detailed log.
extern std::atomic<bool> DETAILED_THIS_RUN;

// The filter a run uses: the default, plus the detailed addition when asked for.
std::string run_filter(bool detailed);

// Sets up logging for a run: the filter, the file in `cache_dir` when there is one (held until
// start_fresh_log or append_log, core/log.h), the panic hook. Gives the log file's path, or
// nothing (standard error only).
std::optional<std::filesystem::path> init_logging(const std::optional<std::filesystem::path>& cache_dir, bool detailed);
// Standard error only, with this filter (MARROWVANE_LOG still wins).
void init_stderr_logging(std::string_view filter);

// Joins the panic chain: "thread '{}' panicked: {}" in the log, then the hook before it; a
// failure that reaches std::terminate runs the chain.
void hook_panics();
// The panic line's text for the calling thread.
std::string panic_message(std::string_view what);

// What the start line names as the log's place.
std::string log_place(const std::optional<std::filesystem::path>& file);

}  // namespace marrowvane::logging
