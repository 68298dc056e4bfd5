// The diagnostics report archive: what goes into it (`Contents` and the program's files), the
// zip writer, its file name and saving it under a free name. Blocking file work: call it from a
// thread of its own or the blocking pool, never from an asynchronous worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace marrowvane_core::history {
struct Log;
}

namespace marrowvane_core::report {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string bytes;
};

struct Contents {
  std::string words;
  std::vector<std::string> heading;
  std::vector<std::string> wrong_now;
  std::vector<std::string> recent;
  std::vector<std::pair<std::string, std::string>> extra;
  std::optional<std::string> about;
  std::optional<std::string> reply_to;
  json::Value environment = json::Value::object();
  json::Value link_tests = json::Value::object();
  json::Value clipboard = json::Value::array();
  bool detailed_log = false;
  // The running core's history, with the uses it noted since its last save; none takes
  // history.json as last written.
  std::shared_ptr<const history::Log> history;
  // The computers known here by id and name, this one among them: a connection's name carries
  // its key beside another of a name that looks the same.
  std::vector<std::pair<std::string, std::string>> known;
};

// A log contributes at most its last 4 MiB.
inline constexpr uint64_t kLogTail = 4 * 1024 * 1024;

// The archive's bytes: summary, documents, settings, history, logs and waiting crash records,
// all redacted. Fails only when the zip writer fails (an entry name used twice).
Result<std::string> build(const Contents& contents, const std::optional<fs::path>& config_dir,
                          const std::optional<fs::path>& cache_dir, uint64_t now_ms);
// Deflate at level 6, every entry stamped with the local time of `now_ms` (1980-01-01 when
// that cannot be held); an entry name used twice fails.
Result<std::string> zip_files(const std::vector<Entry>& entries, uint64_t now_ms);
// "Marrowvane report 2026-03-03 14.05.zip" in local time; "Marrowvane report.zip" when the
// moment cannot be shown.
std::string file_name(uint64_t now_ms);
// Writes the archive into `folder` under its file name, or "… (2).zip", "… (3).zip", …: never
// over an existing file, and never seen there half-written (a hidden temporary file beside it
// is moved to the free name once complete). `before_commit`, when given, runs just before that
// move; its failure takes the temporary file away and is the result. Gives the path written.
Result<fs::path> save(std::string_view bytes, const fs::path& folder, uint64_t now_ms,
                      const std::function<Status()>& before_commit = {});

// The summary text before redaction (exposed for tests).
std::string summary(const Contents& contents, const history::Log& log, uint64_t now_ms);
// The last bytes of a log file as the archive takes them, before cutting; none when unreadable.
std::optional<std::string> read_log_tail(const fs::path& path);

}  // namespace marrowvane_core::report
