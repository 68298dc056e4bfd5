#include "core/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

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

std::atomic<std::shared_ptr<const Filter>> g_filter{parse_filter(kDefaultFilter)};

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;
std::map<int, std::vector<Record>> g_captures;
int g_next_capture = 0;
// Captures see every record, whatever the filter says.
std::atomic<int> g_capturing{0};

bool passes(std::string_view target, Level level);

spdlog::logger& logger() {
  if (!g_logger) {
    g_logger = std::make_shared<spdlog::logger>("marrowvane", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    g_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    g_logger->set_level(spdlog::level::trace);
    g_logger->flush_on(spdlog::level::trace);
  }
  return *g_logger;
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
  if (passes(target, level)) logger().log(to_spdlog(level), "{}: {}", target, message);
}

void add_file(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string());
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %-5l %v",
                                                                  spdlog::pattern_time_type::utc));
  logger().sinks().push_back(std::move(sink));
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
