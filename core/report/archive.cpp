#include "core/report/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>

#include "core/crash/crash.h"
#include "core/files.h"
#include "core/history.h"
#include "core/report/cut.h"
#include "core/report/redact.h"
#include "core/utf8.h"
#include "core/zip_library.h"

namespace marrowvane_core::report {

namespace {

constexpr std::string_view kDot = "  \u00b7  ";
// A regular file with read and write for its owner (S_IFREG | 0600), as zip's Unix attributes.
constexpr zip_uint32_t kPrivateFile = 0100600;

std::optional<std::tm> local_time(uint64_t now_ms) {
  if (now_ms / 1000 > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return std::nullopt;
  time_t secs = static_cast<time_t>(now_ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return std::nullopt;
  return tm;
}

std::pair<uint16_t, uint16_t> dos_time(uint64_t now_ms) {
  auto tm = local_time(now_ms);
  if (!tm || tm->tm_year + 1900 < 1980 || tm->tm_year + 1900 > 2107) return {0, (1 << 5) | 1};
  uint16_t time = static_cast<uint16_t>((tm->tm_hour << 11) | (tm->tm_min << 5) | (std::min(tm->tm_sec, 59) / 2));
  uint16_t date = static_cast<uint16_t>(((tm->tm_year + 1900 - 1980) << 9) | ((tm->tm_mon + 1) << 5) | tm->tm_mday);
  return {time, date};
}

Error zip_failure(zip_error_t* err, std::string_view what) {
  return Error(fmt::format("{}: {}", what, zip_error_strerror(err)));
}
Error zip_failure(zip_t* za, std::string_view what) { return zip_failure(zip_get_error(za), what); }

json::Value history_document(const history::Log& log) {
  json::Value doc = json::Value::object();
  doc.set("version", json::Value(uint64_t{log.version}));
  json::Value runs = json::Value::array();
  for (const auto& r : log.runs) {
    json::Value run = json::Value::object();
    run.set("started", json::Value(r.started));
    run.set("app", json::Value(r.app));
    if (r.ended) run.set("ended", json::Value(*r.ended));
    if (r.how) run.set("how", json::Value(history::name(*r.how)));
    runs.push(std::move(run));
  }
  doc.set("runs", std::move(runs));
  json::Value sessions = json::Value::array();
  for (const auto& s : log.sessions) {
    json::Value o = json::Value::object();
    o.set("peer", json::Value(s.peer));
    o.set("name", json::Value(s.name));
    o.set("os", json::Value(s.os));
    o.set("app", json::Value(s.app));
    o.set("started", json::Value(s.started));
    if (s.ended) o.set("ended", json::Value(*s.ended));
    json::Value path = json::Value::object();
    if (s.path.first) path.set("first", json::Value(history::name(*s.path.first)));
    if (s.path.last) path.set("last", json::Value(history::name(*s.path.last)));
    if (s.path.lan) path.set("lan", json::Value(*s.path.lan));
    if (s.path.relay) path.set("relay", json::Value(*s.path.relay));
    if (s.path.changes != 0) path.set("changes", json::Value(uint64_t{s.path.changes}));
    if (s.path.rtt_ms) {
      json::Value rtt = json::Value::array();
      rtt.push(json::Value(uint64_t{(*s.path.rtt_ms)[0]}));
      rtt.push(json::Value(uint64_t{(*s.path.rtt_ms)[1]}));
      path.set("rtt_ms", std::move(rtt));
    }
    o.set("path", std::move(path));
    if (!s.used.empty()) {
      json::Value used = json::Value::array();
      for (const auto& u : s.used) {
        json::Value use = json::Value::object();
        use.set("kind", json::Value(history::name(u.kind)));
        if (u.codec) use.set("codec", json::Value(*u.codec));
        if (u.size) {
          json::Value size = json::Value::array();
          size.push(json::Value(uint64_t{(*u.size)[0]}));
          size.push(json::Value(uint64_t{(*u.size)[1]}));
          use.set("size", std::move(size));
        }
        for (auto [key, n] : {std::pair{"secs", u.secs}, std::pair{"out", u.out}, std::pair{"in", u.in},
                              std::pair{"failed", u.failed}, std::pair{"bytes_out", u.bytes_out},
                              std::pair{"bytes_in", u.bytes_in}})
          if (n != 0) use.set(key, json::Value(n));
        used.push(std::move(use));
      }
      o.set("used", std::move(used));
    }
    if (s.ended_as) o.set("ended_as", json::Value(history::name(*s.ended_as)));
    if (s.reason) o.set("reason", json::Value(*s.reason));
    sessions.push(std::move(o));
  }
  doc.set("sessions", std::move(sessions));
  return doc;
}

std::string config_entry(const fs::path& file) {
  auto bytes = files::read(file);
  if (!bytes) return {};
  auto doc = json::parse(*bytes);
  if (!doc) return fmt::format("the config would not read: {}\n", doc.error().message());
  redact_config(*doc);
  return pretty_redacted(*doc);
}

}  // namespace

std::string file_name(uint64_t now_ms) {
  auto tm = local_time(now_ms);
  char buf[64];
  if (!tm || std::strftime(buf, sizeof(buf), "%Y-%m-%d %H.%M", &*tm) == 0) return "Marrowvane report.zip";
  return fmt::format("Marrowvane report {}.zip", buf);
}

Result<std::string> zip_files(const std::vector<Entry>& entries, uint64_t now_ms) {
  if (auto loaded = load_zip(); !loaded) return fail(std::move(loaded.error()).context("could not start a zip"));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) {
    Error e = zip_failure(&err, "could not start a zip");
    zip_error_fini(&err);
    return fail(e);
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    Error e = zip_failure(&err, "could not start a zip");
    zip_source_free(src);
    zip_error_fini(&err);
    return fail(e);
  }
  zip_error_fini(&err);
  zip_source_keep(src);
  auto [dtime, ddate] = dos_time(now_ms);
  for (const auto& entry : entries) {
    zip_source_t* data = zip_source_buffer(za, entry.bytes.data(), entry.bytes.size(), 0);
    zip_int64_t index = data ? zip_file_add(za, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      Error e = zip_failure(za, fmt::format("could not add {} to the zip", entry.name));
      if (data) zip_source_free(data);
      zip_discard(za);
      zip_source_free(src);
      return fail(e);
    }
    auto i = static_cast<zip_uint64_t>(index);
    // Unpacked, every entry is a plain file for its owner alone, as the files it copies are.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) < 0 || zip_file_set_dostime(za, i, dtime, ddate, 0) < 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kPrivateFile << 16) < 0) {
      Error e = zip_failure(za, fmt::format("could not add {} to the zip", entry.name));
      zip_discard(za);
      zip_source_free(src);
      return fail(e);
    }
  }
  if (zip_close(za) < 0) {
    Error e = zip_failure(za, "could not finish the zip");
    zip_discard(za);
    zip_source_free(src);
    return fail(e);
  }
  std::string out;
  if (zip_source_open(src) < 0) {
    zip_source_free(src);
    return fail("could not read the finished zip");
  }
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  out.resize(size > 0 ? static_cast<size_t>(size) : 0);
  zip_int64_t got = out.empty() ? 0 : zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  if (got != static_cast<zip_int64_t>(out.size())) return fail("could not read the finished zip");
  return out;
}

Result<fs::path> save(std::string_view bytes, const fs::path& folder, uint64_t now_ms,
                      const std::function<Status()>& before_commit) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("could not make {}", folder.string())));
  std::string name = file_name(now_ms);
  std::string stem = name.substr(0, name.size() - 4);
  files::WriteOptions options;
  options.mode = 0600;
  options.before_rename = before_commit;
  // A file that appears between looking and moving into place is never replaced: the next
  // name is tried.
  options.replace = false;
  for (uint64_t n = 1;; ++n) {
    fs::path path = folder / (n == 1 ? name : fmt::format("{} ({}).zip", stem, n));
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;
    // Written beside it and moved into place whole: a report in the folder is never half of one.
    auto written = files::write_atomic_steps(path, bytes, options);
    if (written) return path;
    auto& failure = written.error();
    switch (failure.step) {
      case files::WriteStep::BeforeRename:
        return fail(std::move(failure.error));
      case files::WriteStep::Rename:
        if (failure.error.os_error() == EEXIST) continue;
        break;
      case files::WriteStep::SyncFolder:
        // In place and whole; only the folder's flush failed.
        return path;
      default:
        break;
    }
    return fail(std::move(failure.error).context(fmt::format("could not write {}", path.string())));
  }
}

std::optional<std::string> read_log_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  if (end < 0) return std::nullopt;
  auto size = static_cast<uint64_t>(end);
  bool cut = size > kLogTail;
  uint64_t from = cut ? size - kLogTail : 0;
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return std::nullopt;
  std::string bytes(size - from, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
  if (cut) {
    size_t nl = bytes.find('\n');
    bytes = nl == std::string::npos ? std::string() : bytes.substr(nl + 1);
  }
  return utf8::is_valid(bytes) ? bytes : utf8::lossy(bytes);
}

std::string summary(const Contents& c, const history::Log& log, uint64_t now_ms) {
  std::string name = file_name(now_ms);
  std::string_view when = name;
  if (when.starts_with("Marrowvane report ")) when.remove_prefix(18);
  if (when.ends_with(".zip")) when.remove_suffix(4);
  std::string out = fmt::format("Marrowvane report, written {}\n\n", when);
  std::string_view words = utf8::trim(c.words);
  out += "What went wrong\n";
  out += fmt::format("{}\n\n", words.empty() ? std::string_view("(nothing was written)") : words);
  out += fmt::format("About: {}\n", c.about ? *c.about : std::string("no computer in particular"));
  for (const auto& line : c.heading) out += line + "\n";
  std::vector<std::string> wrong = c.wrong_now;
  if (log.runs.size() >= 2 && log.runs[log.runs.size() - 2].how == history::RunEnd::crashed)
    wrong.push_back(fmt::format("The run before this one stopped without closing ({}).",
                                history::run_label(log.runs[log.runs.size() - 2], now_ms)));
  if (!wrong.empty()) {
    out += "\nWrong right now\n";
    for (const auto& w : wrong) out += "- " + w + "\n";
  }
  if (!c.recent.empty()) {
    out += "\nRecent past, oldest first\n";
    for (const auto& r : c.recent) out += r + "\n";
  }
  out += "\nLast connections\n";
  std::vector<device::Named> known;
  for (const auto& [id, name] : c.known) known.push_back({id, name});
  auto lines = history::lines(log, std::nullopt, now_ms, known);
  if (lines.empty()) out += "None kept.\n";
  for (size_t i = 0; i < lines.size() && i < 10; ++i) {
    const auto& l = lines[i];
    out += fmt::format("{}{}{}{}\n", l.name, kDot, l.when, l.path.empty() ? std::string() : std::string(kDot) + l.path);
    out += fmt::format("    {}{}{}{}\n", l.used, kDot, l.end, l.trouble ? "  (!)" : "");
  }
  out += "\nLast runs\n";
  size_t shown = 0;
  for (auto it = log.runs.rbegin(); it != log.runs.rend() && shown < 10; ++it, ++shown)
    out += history::run_label(*it, now_ms) + "\n";
  return out;
}

Result<std::string> build(const Contents& c, const std::optional<fs::path>& config_dir,
                          const std::optional<fs::path>& cache_dir, uint64_t now_ms) {
  history::Log log = c.history ? *c.history : cache_dir ? history::Log::peek(*cache_dir) : history::Log{};
  std::vector<Entry> entries;
  std::string text = redact_text(summary(c, log, now_ms));
  if (c.reply_to) {
    std::string_view reply = utf8::trim(*c.reply_to);
    if (!reply.empty()) text += fmt::format("\nReply to: {}\n", reply);
  }
  entries.push_back({"report.txt", std::move(text)});
  entries.push_back({"environment.json", pretty_redacted(c.environment)});
  if (config_dir) {
    std::error_code ec;
    if (fs::exists(*config_dir / "config.json", ec)) {
      std::string entry = config_entry(*config_dir / "config.json");
      if (!entry.empty()) entries.push_back({"config.json", std::move(entry)});
    }
  }
  entries.push_back({"history.json", pretty_redacted(history_document(log))});
  entries.push_back({"link-tests.json", pretty_redacted(c.link_tests)});
  entries.push_back({"clipboard.json", pretty_redacted(c.clipboard)});
  if (cache_dir) {
    for (std::string_view name : {"marrowvane.log", "marrowvane.previous.log"}) {
      if (auto tail = read_log_tail(*cache_dir / name)) entries.push_back({std::string(name), cut_log(*tail, c.detailed_log)});
    }
  }
  for (const auto& [name, body] : c.extra) entries.push_back({name, redact_text(body)});
  if (cache_dir) {
    auto waiting = crash::pending(*cache_dir);
    for (size_t i = 0; i < waiting.size(); ++i) {
      const auto& r = waiting[i].second;
      json::Value doc = json::Value::object();
      doc.set("at_ms", json::Value(r.at_ms));
      doc.set("version", json::Value(r.version));
      doc.set("os", json::Value(r.os));
      doc.set("thread", json::Value(r.thread));
      doc.set("location", r.location ? json::Value(*r.location) : json::Value(nullptr));
      doc.set("message", json::Value(r.message));
      doc.set("backtrace", json::Value(r.backtrace));
      entries.push_back({fmt::format("crashes/{}.json", i + 1), pretty_redacted(doc)});
    }
  }
  return zip_files(entries, now_ms);
}

}  // namespace marrowvane_core::report
