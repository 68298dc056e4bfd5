/*
 * Builds crash records from a panic or from a fatal-signal note, with make redacting and bounding
 * every text field. The records are kept as JSON files in a folder under the cache directory until
 * they are sent or cleared. write places each record through a private temporary file and a hard
 * link, so an existing name is never overwritten. pending reads back every parseable record sorted
 * by time, and words and zip turn a list of records into a summary line and an archive. note_text
 * and read_note share a six-line header layout, so a change to one must be matched in the other.
 */
#include "core/crash/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <set>

#include "core/files.h"
#include "core/json/json.h"
#include "core/report/archive.h"
#include "core/report/redact.h"
#include "core/utf8.h"

namespace marrowvane_core::crash {

namespace {

constexpr size_t kBacktraceBytes = 16384;

// Returns the prefix holding at most n characters rather than bytes, stepping i one character at a
// time with utf8::next. For "héllo" and n = 2 it returns "hé", which is three bytes.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) utf8::next(s, i);
  return std::string(s.substr(0, i));
}

// Passes each line through one LineRedactor and joins the results with '\n'. The limit is applied
// to the redacted text and counted in characters.
std::string redacted(std::string_view text, std::optional<size_t> limit) {
  std::string out;
  bool first = true;
  report::LineRedactor redactor;
  report::for_each_line(text, [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += redactor.line(line);
  });
  return limit ? first_chars(out, *limit) : out;
}

// Cuts to at most max bytes without splitting a UTF-8 sequence: while the byte at the cut is a
// continuation byte (10xxxxxx), the cut moves back. For "aé" (bytes 61 C3 A9) and max = 2, s[2] is
// the continuation A9, so n becomes 1 and "a" is kept. s[n] is in range because s is longer than
// max.
std::string cut_bytes(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string first_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  // A trailing '\r' is dropped only when a newline was found, so a CRLF first line loses its CR
  // while a one-line message keeps its last character.
  if (line.size() < message.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

fs::path folder_of(const fs::path& cache) { return cache / kFolder; }

std::string backtrace_text() {
  void* frames[64];
  // Takes at most 64 frames; when backtrace_symbols returns null, every frame is shown as "?".
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:>4}: {}\n", i, names ? names[i] : "?");
  }
  std::free(names);
  return out;
}

bool has_json_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  // A dot at position 0 does not count, so a file named just ".json" is skipped. Temporary
  // ".json.part" files never match because rfind finds their last dot.
  return dot != std::string::npos && dot != 0 && name.compare(dot, std::string::npos, ".json") == 0;
}

}  // namespace

// The bounds are fixed. Version and os are cut to 32 and 64 characters without redaction. Thread,
// location and message are cut to 128, 512 and 2000 characters after redaction. The backtrace is
// redacted whole, then cut to kBacktraceBytes bytes.
Crash Crash::make(uint64_t at_ms, std::string_view version, std::string_view os, std::string_view thread,
                  const std::optional<std::string>& location, std::string_view message, std::string_view backtrace) {
  Crash c;
  c.at_ms = at_ms;
  c.version = first_chars(version, 32);
  c.os = first_chars(os, 64);
  c.thread = redacted(thread, 128);
  if (location) c.location = redacted(*location, 512);
  c.message = redacted(message, 2000);
  c.backtrace = cut_bytes(redacted(backtrace, std::nullopt), kBacktraceBytes);
  return c;
}

Crash Crash::from_panic(const panic::Info& info, uint64_t at_ms, std::string_view version, std::string_view os) {
  // An empty message or thread is replaced, the thread by panic::thread_name(). The backtrace is
  // captured at this call, so its frames include this function.
  std::string message = info.message.empty() ? "a panic with no message" : info.message;
  return make(at_ms, version, os, info.thread.empty() ? panic::thread_name() : info.thread, info.location, message,
              backtrace_text());
}

std::string Crash::headline() const {
  std::string line = first_line(message);
  if (location) return fmt::format("thread '{}' panicked at {}: {}", thread, *location, line);
  return fmt::format("thread '{}' panicked: {}", thread, line);
}

std::string Crash::to_json() const {
  json::Writer w(true, 256 + message.size() + backtrace.size());
  w.begin_object();
  w.key("at_ms");
  w.u64(at_ms);
  w.key("version");
  w.string(version);
  w.key("os");
  w.string(os);
  w.key("thread");
  w.string(thread);
  // location is always written, as null when absent; parse accepts that as well as a missing key.
  w.key("location");
  if (location) w.string(*location);
  else w.null();
  w.key("message");
  w.string(message);
  w.key("backtrace");
  w.string(backtrace);
  w.end_object();
  return w.take();
}

Result<Crash> Crash::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("a crash record is an object", ErrorKind::InvalidData);
  // Duplicate keys are rejected before any field is read, so no field can carry two values.
  std::set<std::string_view> seen;
  for (const auto& m : doc->members())
    if (!seen.insert(m.key).second) return failf("duplicate field `{}`", m.key);
  Crash c;
  auto text_of = [&](std::string_view key, std::string& out, bool required) -> Status {
    const auto* v = doc->find(key);
    if (!v) return required ? failf("missing field `{}`", key) : Status{};
    if (!v->is_string()) return failf("field `{}` is not a text", key);
    out = std::string(v->text());
    return {};
  };
  const auto* at = doc->find("at_ms");
  if (!at) return fail("missing field `at_ms`");
  // at_ms must be a number the parser classes as Unsigned. version, os, thread and message are
  // required texts, while backtrace is optional and stays empty when missing.
  if (!at->is_number() || at->num_type() != json::NumType::Unsigned) return fail("field `at_ms` is not a count");
  c.at_ms = at->as_u64();
  for (auto [key, out] : {std::pair{"version", &c.version}, std::pair{"os", &c.os}, std::pair{"thread", &c.thread},
                          std::pair{"message", &c.message}}) {
    if (auto st = text_of(key, *out, true); !st) return fail(st.error());
  }
  if (auto st = text_of("backtrace", c.backtrace, false); !st) return fail(st.error());
  if (const auto* loc = doc->find("location"); loc && !loc->is_null()) {
    if (!loc->is_string()) return fail("field `location` is not a text");
    c.location = std::string(loc->text());
  }
  return c;
}

std::vector<std::pair<fs::path, Crash>> pending(const fs::path& cache) {
  std::vector<std::pair<fs::path, Crash>> out;
  std::error_code ec;
  fs::directory_iterator it(folder_of(cache), ec);
  if (ec) return out;
  // An iteration error ends the listing with what was found so far. Files without a .json name, or
  // that fail to read or parse, are skipped.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!has_json_extension(path.filename().string())) continue;
    auto bytes = files::read(path, 1024 * 1024);
    if (!bytes) continue;
    auto crash = Crash::parse(*bytes);
    if (!crash) continue;
    out.emplace_back(path, std::move(*crash));
  }
  // Sorts oldest first by at_ms; stable_sort keeps directory order among records of the same
  // millisecond.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
  return out;
}

Result<fs::path> write(const fs::path& cache, const Crash& crash) {
  fs::path folder = folder_of(cache);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("could not make {}", folder.string())));
  // The cap counts only records that pending can parse, so unreadable files in the folder do not
  // use it up.
  if (pending(cache).size() >= kMaxWaiting) return fail("enough crashes are already waiting");
  std::string text = crash.to_json();
  std::string stem = fmt::format("{}-{}", crash.at_ms, ::getpid());
  // Our own temporary name: threads of one process that panic in the same millisecond each
  // have theirs, and a planted link there is never followed.
  static std::atomic<uint64_t> counter{0};
  fs::path temp = folder / fmt::format("{}.{}.json.part", stem, counter.fetch_add(1));
  // With O_CREAT, O_EXCL makes open fail when the name already exists, and mode 0600 limits the
  // record to its owner.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("could not write {}", temp.string())));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried. A write returning 0 is treated as a failure so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is captured before close and unlink, which may change it.
      Error e = Error::from_errno(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(e.context(fmt::format("could not write {}", temp.string())));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Placed by a hard link, which never replaces: a second record of the same millisecond
  // takes the next number.
  for (uint32_t n = 1;; ++n) {
    // Names run stem.json, stem-2.json, stem-3.json and so on. For at_ms 5000 and pid 42, the
    // first is "5000-42.json" and the second "5000-42-2.json".
    fs::path final_path = folder / (n == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, n));
    if (::link(temp.c_str(), final_path.c_str()) == 0) {
      ::unlink(temp.c_str());
      return final_path;
    }
    // Any error other than an existing name, or reaching the thousandth try, gives up and removes
    // the temporary file.
    if (errno != EEXIST || n >= 1000) {
      Error e = Error::from_errno(errno);
      ::unlink(temp.c_str());
      return fail(e.context(fmt::format("could not write {}", final_path.string())));
    }
  }
}

void clear(const fs::path& cache) {
  std::error_code ec;
  fs::directory_iterator it(folder_of(cache), ec);
  if (ec) return;
  // Paths are gathered before any is removed, so removal does not disturb the directory iteration.
  // Every entry goes, temporary .part files included, and removal errors are ignored.
  std::vector<fs::path> all;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    all.push_back(it->path());
  }
  for (const auto& p : all) fs::remove(p, ec);
}

std::string words(const std::vector<Crash>& crashes) {
  if (crashes.empty()) return "[crash]";
  // With three crashes this gives "[crash] " followed by the first crash's headline and " (and 2
  // more)".
  std::string more = crashes.size() > 1 ? fmt::format(" (and {} more)", crashes.size() - 1) : "";
  return fmt::format("{} {}{}", "[crash]", crashes.front().headline(), more);
}

Result<std::string> zip(const std::vector<Crash>& crashes, uint64_t now_ms) {
  std::string text = "Crash report, sent by itself because Send crash reports is on.\n\n";
  // Writes one summary line per crash in the given order, then each full record as crashes/1.json,
  // crashes/2.json and so on.
  for (const auto& c : crashes) text += fmt::format("{} {} on {}: {}\n", c.at_ms, c.version, c.os, c.headline());
  std::vector<report::Entry> entries;
  entries.push_back({"report.txt", std::move(text)});
  for (size_t i = 0; i < crashes.size(); ++i)
    entries.push_back({fmt::format("crashes/{}.json", i + 1), crashes[i].to_json()});
  return report::zip_files(entries, now_ms);
}

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    // Signals other than the five listed are named just "signal"; note_text writes the number
    // beside the name in every case.
    default: return "signal";
  }
}

std::string note_text(int signal, uint64_t at_ms, std::string_view thread, std::string_view version,
                      std::string_view os, std::string_view backtrace) {
  // Six header lines, each ended by '\n', come before the backtrace; read_note checks this exact
  // order and these prefixes.
  return fmt::format("fatal signal {} ({})\nat_ms {}\nthread {}\nversion {}\nos {}\nbacktrace:\n{}", signal_name(signal),
                     signal, at_ms, thread, version, os, backtrace);
}

std::optional<Crash> read_note(std::string_view text) {
  std::vector<std::string_view> head;
  size_t pos = 0;
  // Fewer than six complete lines means the note was cut short, and it is not read.
  while (head.size() < 6) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    head.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  auto after = [](std::string_view line, std::string_view key) -> std::optional<std::string_view> {
    if (!line.starts_with(key)) return std::nullopt;
    return line.substr(key.size());
  };
  if (!head[0].starts_with("fatal signal ")) return std::nullopt;
  auto at = after(head[1], "at_ms ");
  auto thread = after(head[2], "thread ");
  auto version = after(head[3], "version ");
  auto os = after(head[4], "os ");
  if (!at || !thread || !version || !os || head[5] != "backtrace:") return std::nullopt;
  uint64_t at_ms = 0;
  // Allows at most 19 digits, so the value stays below 10^19 and cannot overflow uint64_t; an
  // empty count or any non-digit rejects the note.
  if (at->empty() || at->size() > 19) return std::nullopt;
  for (char c : *at) {
    if (c < '0' || c > '9') return std::nullopt;
    at_ms = at_ms * 10 + static_cast<uint64_t>(c - '0');
  }
  // The whole first line, with the signal's name and number, becomes the message, and everything
  // after the header is the backtrace. Each text passes through utf8::lossy before make redacts
  // and bounds it, and an empty thread becomes "unnamed".
  std::string message = utf8::lossy(head[0]);
  std::string name = thread->empty() ? std::string("unnamed") : utf8::lossy(*thread);
  return Crash::make(at_ms, utf8::lossy(*version), utf8::lossy(*os), name, std::nullopt, message,
                     utf8::lossy(text.substr(pos)));
}

}  // namespace marrowvane_core::crash
