// Logging: every record carries its module path as target ("marrowvane_core::net"), and a
// filter of "target=level" directives decides what is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace marrowvane_core::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Off };

// Level info for our own code; the libraries we embed at warn.
inline constexpr std::string_view kDefaultFilter =
    "info,ngtcp2=warn,gnutls=warn,asio=warn,glfw=warn,imgui=warn,opengl=warn,miniupnpc=warn,natpmp=warn,dns=warn,"
    "tracing=warn";
// Added for one run when the settings ask for a detailed log.
inline constexpr std::string_view kDetailedFilter = "marrowvane=debug,marrowvane_core=debug,marrowvane_platform=debug";

// Replaces the filter: comma-separated directives, each "level" (the default) or
// "target=level"; the longest target that is the record's target or a module above it wins.
void set_filter(std::string_view filter);
bool enabled(std::string_view target, Level level);

// Writes one record to every sink, if the filter lets it through.
void write(std::string_view target, Level level, std::string_view message);

// A run's log file stops at this size: the stop line takes the place of the first record that
// would take it past.
inline constexpr uint64_t kLogFileLimit = 20'971'520;
inline constexpr std::string_view kStopLine = "-- the log for this run stops here: it reached its limit --\n";
inline constexpr std::string_view kLogFileName = "marrowvane.log";
inline constexpr std::string_view kPreviousLogFileName = "marrowvane.previous.log";

// One record as a line: "[2025-01-02T03:04:05.678Z INFO  target] message", each later line of
// the message indented by four blanks, ending in a line feed.
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message);

// Creates the folder and appends records to its "marrowvane.log" (made 0600: records may carry
// copied text) from now on, as well as to standard error. Gives the file's path, or nothing when
// it could not be opened (records then go to standard error only). Replaces any file in use.
std::optional<std::filesystem::path> open_log_file(const std::filesystem::path& folder);
// Creates the folder and names "marrowvane.log" in it as this run's file, but leaves the file
// alone for now: records go to standard error and are kept in memory (the first MiB of them)
// until start_fresh_log makes the file this run's or append_log takes the file as it is. A
// process that does neither (a second copy that ends at once) never touches the file, which may
// be another copy's. Gives the file's path, or nothing when the folder cannot be made.
std::optional<std::filesystem::path> hold_log_file(const std::filesystem::path& folder);
// Ends holding by appending to the file as it is from now on, after the held records when
// `with_held` (which are otherwise dropped). Does nothing unless the file is held.
void append_log(bool with_held);
// Moves this run's file aside as "marrowvane.previous.log" and starts a new one that begins with
// the lines this process logged before: those it held, or those it wrote since it opened the file
// (taken off the old one's end when nobody else wrote after them); keeps the old file when no new
// one can be opened. Does nothing without a file.
void start_fresh_log();
// Stops writing to the log file (tests).
void close_log_file();

// Colour on standard error: "auto" (when it is a terminal), "always" or "never".
void set_style(std::string_view style);

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Error, target, f, std::forward<A>(args)...);
}

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Keeps every record written while it lives (after filtering), for tests that check a log line.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Whether any record's message contains the text.
  bool contains(std::string_view text) const;

 private:
  int id_;
};

}  // namespace marrowvane_core::log
