#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace marrowvane_core::log {

namespace {

struct Filter {
  Level fallback = Level::Info;
  std::vector<std::pair<std::string, Level>> directives;
};

bool parse_level(std::string_view s, Level& out) {
  static const std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  for (auto& [n, l] : names)
    if (n == s) {
      out = l;
      return true;
    }
  return false;
}

std::shared_ptr<const Filter> parse_filter(std::string_view text) {
  auto f = std::make_shared<Filter>();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    Level level;
    if (eq == std::string_view::npos) {
      if (parse_level(part, level)) f->fallback = level;
      continue;
    }
    if (!parse_level(part.substr(eq + 1), level)) continue;
    std::string target(part.substr(0, eq));
    auto it = std::find_if(f->directives.begin(), f->directives.end(), [&](auto& d) { return d.first == target; });
    if (it != f->directives.end()) it->second = level;
    else f->directives.emplace_back(std::move(target), level);
  }
  return f;
}

// The logging state is never destroyed: a thread that is still running while the process ends
// (a platform watcher, an endpoint draining its closes) may log after the statics have gone.
template <class T, class... Args>
T& immortal(Args&&... args) {
  return *new T(std::forward<Args>(args)...);
}

std::atomic<std::shared_ptr<const Filter>>& g_filter =
    immortal<std::atomic<std::shared_ptr<const Filter>>>(parse_filter(kDefaultFilter));

std::mutex& g_mutex = immortal<std::mutex>();
std::shared_ptr<spdlog::logger>& g_logger = immortal<std::shared_ptr<spdlog::logger>>();
std::map<int, std::vector<Record>>& g_captures = immortal<std::map<int, std::vector<Record>>>();
int g_next_capture = 0;
// Captures see every record, whatever the filter says.
std::atomic<int> g_capturing{0};

bool passes(std::string_view target, Level level);

spdlog::sinks::stderr_color_sink_mt* g_stderr = nullptr;

spdlog::logger& logger() {
  if (!g_logger) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    g_stderr = sink.get();
    g_logger = std::make_shared<spdlog::logger>("marrowvane", std::move(sink));
    // Lines come formatted; spdlog adds the colour and the line end.
    g_logger->set_pattern("%^%v%$");
    g_logger->set_level(spdlog::level::trace);
    g_logger->flush_on(spdlog::level::trace);
  }
  return *g_logger;
}

// This run's log file and what was written to it, under its own lock so that a record's file
// part is never interleaved with another's.
struct LogFile {
  std::mutex mutex;
  int fd = -1;
  uint64_t count = 0;
  std::filesystem::path folder;
  // The file's size when this process opened it, and the lines it wrote before its fresh start:
  // they belong to this run, so the fresh file begins with them.
  off_t began = -1;
  std::string early;
  bool fresh = false;
  // Named but not opened yet: records are only kept in `early`.
  bool held = false;
};
// The most of a run's first lines carried into its fresh file.
constexpr size_t kEarlyLimit = 1 << 20;
LogFile& g_file = immortal<LogFile>();

int open_file_in(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return -1;
  const auto path = folder / kLogFileName;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A file made by an older run may be wider open.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void write_to_file(std::string_view line) {
  std::lock_guard lock(g_file.mutex);
  if (g_file.held) {
    if (g_file.early.size() + line.size() <= kEarlyLimit) g_file.early.append(line);
    return;
  }
  if (g_file.fd < 0 || g_file.count >= kLogFileLimit) return;
  // The line about to be written counts: one long line must not take the file far past the limit.
  if (g_file.count + line.size() > kLogFileLimit) {
    write_all(g_file.fd, kStopLine);
    g_file.count = kLogFileLimit;
    return;
  }
  if (!write_all(g_file.fd, line)) return;
  g_file.count += line.size();
  if (!g_file.fresh && g_file.early.size() + line.size() <= kEarlyLimit) g_file.early.append(line);
  if (g_file.count >= kLogFileLimit) write_all(g_file.fd, kStopLine);
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

}  // namespace

void set_filter(std::string_view filter) { g_filter.store(parse_filter(filter)); }

bool enabled(std::string_view target, Level level) {
  if (level == Level::Off) return false;
  return g_capturing.load(std::memory_order_relaxed) > 0 || passes(target, level);
}

namespace {
bool passes(std::string_view target, Level level) {
  auto f = g_filter.load();
  Level threshold = f->fallback;
  size_t best = 0;
  for (const auto& [t, l] : f->directives) {
    bool matches = target == t || (target.size() > t.size() + 1 && target.substr(0, t.size()) == t &&
                                   target.substr(t.size(), 2) == "::");
    if (matches && t.size() >= best) {
      best = t.size();
      threshold = l;
    }
  }
  return level >= threshold;
}
}  // namespace

void write(std::string_view target, Level level, std::string_view message) {
  std::lock_guard lock(g_mutex);
  for (auto& [id, records] : g_captures) records.push_back(Record{level, std::string(target), std::string(message)});
  if (!passes(target, level)) return;
  const auto line = format_line(std::chrono::system_clock::now(), level, target, message);
  logger().log(to_spdlog(level), "{}", std::string_view(line).substr(0, line.size() - 1));
  write_to_file(line);
}

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}] ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                static_cast<int>(ms - int64_t{secs} * 1000), level_name(level), target);
  out.reserve(out.size() + message.size() + 1);
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

std::optional<std::filesystem::path> open_log_file(const std::filesystem::path& folder) {
  int fd = open_file_in(folder);
  if (fd < 0) return std::nullopt;
  std::lock_guard lock(g_file.mutex);
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file.fd = fd;
  g_file.count = 0;
  g_file.folder = folder;
  struct stat st {};
  g_file.began = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  g_file.early.clear();
  g_file.fresh = false;
  g_file.held = false;
  return folder / kLogFileName;
}

std::optional<std::filesystem::path> hold_log_file(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  std::lock_guard lock(g_file.mutex);
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file.fd = -1;
  g_file.count = 0;
  g_file.folder = folder;
  g_file.began = -1;
  g_file.early.clear();
  g_file.fresh = false;
  g_file.held = true;
  return folder / kLogFileName;
}

void append_log(bool with_held) {
  std::lock_guard lock(g_file.mutex);
  if (!g_file.held) return;
  g_file.held = false;
  std::string held = std::exchange(g_file.early, {});
  g_file.fd = open_file_in(g_file.folder);
  if (g_file.fd < 0) return;
  // Lines written from here on are not this run's first: nothing is carried anywhere.
  g_file.fresh = true;
  if (with_held && write_all(g_file.fd, held)) g_file.count = held.size();
}

void start_fresh_log() {
  std::lock_guard lock(g_file.mutex);
  const bool held = std::exchange(g_file.held, false);
  if (!held && g_file.fd < 0) return;
  // This run's first lines (its start line, a first run's warnings) move with it. Held ones were
  // never written; written ones are taken off the end of the old file when nobody else wrote
  // after them, and begin the new one.
  const bool whole = held || (!g_file.fresh && g_file.early.size() == g_file.count);
  struct stat st {};
  if (!held && whole && g_file.began >= 0 && ::fstat(g_file.fd, &st) == 0 &&
      st.st_size == g_file.began + static_cast<off_t>(g_file.count))
    static_cast<void>(::ftruncate(g_file.fd, g_file.began));
  std::error_code ec;
  // The older log is removed first: renamed onto it, the file system (ext4) would write this log
  // out to disk before the rename returned, a wait of milliseconds on every start.
  std::filesystem::remove(g_file.folder / kPreviousLogFileName, ec);
  std::filesystem::rename(g_file.folder / kLogFileName, g_file.folder / kPreviousLogFileName, ec);
  int fd = open_file_in(g_file.folder);
  if (fd < 0) return;
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file.fd = fd;
  g_file.count = 0;
  g_file.fresh = true;
  if (whole && write_all(fd, g_file.early)) g_file.count = g_file.early.size();
  g_file.early.clear();
  g_file.early.shrink_to_fit();
}

void close_log_file() {
  std::lock_guard lock(g_file.mutex);
  if (g_file.fd >= 0) ::close(g_file.fd);
  g_file.fd = -1;
  g_file.count = 0;
  g_file.held = false;
  g_file.early.clear();
}

void set_style(std::string_view style) {
  std::lock_guard lock(g_mutex);
  logger();
  g_stderr->set_color_mode(style == "always"  ? spdlog::color_mode::always
                           : style == "never" ? spdlog::color_mode::never
                                              : spdlog::color_mode::automatic);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "";
}

Capture::Capture() {
  std::lock_guard lock(g_mutex);
  id_ = g_next_capture++;
  g_captures[id_];
  g_capturing.fetch_add(1);
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  g_captures.erase(id_);
  g_capturing.fetch_sub(1);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(g_mutex);
  return g_captures.at(id_);
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(g_mutex);
  for (const auto& r : g_captures.at(id_))
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace marrowvane_core::log
