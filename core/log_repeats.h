// Holding back repeated log lines, and cutting what a line quotes from outside: a stranger
// knocking again and again, or a peer sending what cannot be read, must not fill the run's log
// and push out everything after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace marrowvane_core::log {

// Lines of one kind from one source: the first is logged, the next ones within the quiet time
// are counted, and the first after it carries how many were held back. Any thread.
class Repeats {
 public:
  explicit Repeats(clock::Duration quiet = std::chrono::minutes(1)) : quiet_(quiet) {}

  // How many lines of this kind from this source were held back since the last one logged,
  // when this one is to be logged; nothing when it is held back.
  std::optional<uint64_t> admit(std::string_view kind, std::string_view source);

  // " (and N more like it)" after a line that held N back; empty for none.
  static std::string held_back(uint64_t count);

 private:
  struct Seen {
    clock::Instant logged;
    uint64_t held = 0;
  };
  // Sources kept apart; beyond this many at once, the rest share one entry.
  static constexpr size_t kMostSources = 256;
  const clock::Duration quiet_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Seen, std::less<>> seen_;
};

// What a line quotes from outside (a version, a name, a reading error) is cut to this many bytes,
// so that another program cannot make one line as long as it likes.
inline constexpr size_t kMostQuoted = 200;
// The text as a line quotes it: whole when it has at most `most` bytes, else its first ones up
// to a character boundary, then "… (N bytes)" with its whole size.
std::string clip_quoted(std::string_view text, size_t most = kMostQuoted);

}  // namespace marrowvane_core::log
