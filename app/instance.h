// One copy per user: an advisory lock in the configuration folder, a note beside it saying what
// the holder is, and show requests from copies that lost to a window copy.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <chrono>
#include <cstdint>
#include <utility>

namespace marrowvane::instance {

struct Holder {
  enum class Kind : uint8_t { Window, Headless, Serve };
  Kind kind = Kind::Window;
  // Serve only: the socket the holder serves its core at.
  std::string socket;

  static Holder window() { return {}; }
  static Holder headless() { return {Kind::Headless, {}}; }
  static Holder serve(std::string path) { return {Kind::Serve, std::move(path)}; }
  bool operator==(const Holder&) const = default;
};

// The note's text, and how a note reads (anything unreadable as a window copy).
std::string holder_note(const Holder& h);
Holder read_holder_note(std::string_view text);

// An open file descriptor that carries the lock until it is closed.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockFile& operator=(LockFile&& o) noexcept;
  ~LockFile();
  bool holds() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Held {
  // Empty when no check was possible and this copy goes on as if it were the only one.
  LockFile lock;
};
struct Other {
  Holder holder;
};
using Claim = std::variant<Held, Other>;

// Asks for the main window to be shown; the window frame takes it.
extern std::atomic<bool> SHOW_REQUESTED;
// Wakes the window's loop so that a request is seen at once; set once by the window.
void set_window_waker(void (*wake)());

struct ClaimOptions {
  bool replacing = false;
  // How long a replacing copy waits for the other to end, in steps.
  std::chrono::milliseconds wait{20'000};
  std::chrono::milliseconds step{200};
  // Whether to start the thread that answers show requests.
  bool watch = true;
};

Claim claim_single_instance(const std::filesystem::path& config_dir, const Holder& role, const ClaimOptions& options);

// Pairing questions that a copy without a window cannot answer, one line each, left beside the
// lock so that a second start can say why its window is not coming; none removes the note. The
// note matters only while this process holds the lock, so it is not flushed to disk.
void note_waiting_questions(const std::filesystem::path& config_dir, const std::vector<std::string>& lines);
std::vector<std::string> waiting_questions(const std::filesystem::path& config_dir);

// Deletes a show request if there is one; when there was, sets SHOW_REQUESTED and wakes the
// window. Gives whether there was one.
bool take_show_request(const std::filesystem::path& config_dir);
// The body of the holder thread: looks once a second, forever.
[[noreturn]] void watch_show_requests(std::filesystem::path config_dir);

}  // namespace marrowvane::instance
