// Crash records: one small redacted JSON file per panic in the folder "crashes" of the cache
// folder, waiting there until they are sent, let go or put in a report. At most 5 wait.
//
// Every operation takes the cache folder and adds "crashes" itself. `pending` and `clear` never
// fail. Several threads (and processes) may write at once: each writer has its own temporary
// file and places its record under a name no other record holds, never replacing one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/panic.h"

namespace marrowvane_core::crash {

namespace fs = std::filesystem;

inline constexpr size_t kMaxWaiting = 5;
inline constexpr std::string_view kFolder = "crashes";

struct Crash {
  uint64_t at_ms = 0;
  std::string version;
  std::string os;
  std::string thread;
  std::optional<std::string> location;
  std::string message;
  std::string backtrace;

  // The record with its limits applied: version 32 and os 64 characters; thread, location and
  // message redacted and cut to 128, 512 and 2000 characters; the backtrace redacted and cut to
  // 16,384 bytes on a character boundary.
  static Crash make(uint64_t at_ms, std::string_view version, std::string_view os, std::string_view thread,
                    const std::optional<std::string>& location, std::string_view message, std::string_view backtrace);
  // From a panic on the calling thread; the backtrace is taken here.
  static Crash from_panic(const panic::Info& info, uint64_t at_ms, std::string_view version, std::string_view os);

  // "thread '{}' panicked at {}: {}" (or without " at {}"), with the message's first line.
  std::string headline() const;

  // The file form: two-blank indentation, keys in field order, no final line feed.
  std::string to_json() const;
  // Reads the file form; at_ms, version, os, thread and message are required, a key given
  // twice makes it unreadable.
  static Result<Crash> parse(std::string_view text);

  bool operator==(const Crash&) const = default;
};

// Writes the record as "{at_ms}-{pid}.json" ("{at_ms}-{pid}-2.json", 3, … when taken); fails
// with "enough crashes are already waiting" when 5 readable records wait.
Result<fs::path> write(const fs::path& cache, const Crash& crash);
// The readable records, oldest first (a stable sort by at_ms).
std::vector<std::pair<fs::path, Crash>> pending(const fs::path& cache);
// Removes every file of the folder.
void clear(const fs::path& cache);
// "[crash]", then the oldest record's headline and " (and {} more)".
std::string words(const std::vector<Crash>& crashes);
// The archive that a crash upload carries: "report.txt" and "crashes/{n}.json".
Result<std::string> zip(const std::vector<Crash>& crashes, uint64_t now_ms);

// Installs the crash hook at the head of the panic chain, and fatal-signal handlers (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) that leave a raw note, call the handler that was there and
// end the process by the signal's default action. Notes left by earlier runs become records
// now. Meant to be called once, early, by the program's start.
void record_panics(const fs::path& cache, std::string version, std::string os);

// The text of a raw note as a fatal-signal handler writes it, and its reading: the record it
// stands for, or none when it is not a note.
std::string note_text(int signal, uint64_t at_ms, std::string_view thread, std::string_view version,
                      std::string_view os, std::string_view backtrace);
std::optional<Crash> read_note(std::string_view text);
// "SIGSEGV" and so on; "signal" for others.
std::string_view signal_name(int signal);

}  // namespace marrowvane_core::crash
