#include "app/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/threads.h"

namespace marrowvane::instance {

namespace mc = marrowvane_core;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "marrowvane::instance";
std::atomic<void (*)()> g_waker{nullptr};
}  // namespace

std::atomic<bool> SHOW_REQUESTED{false};

void set_window_waker(void (*wake)()) {
  void (*none)() = nullptr;
  g_waker.compare_exchange_strong(none, wake);
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string holder_note(const Holder& h) {
  switch (h.kind) {
    case Holder::Kind::Headless:
      return "headless";
    case Holder::Kind::Serve:
      return "serve\n" + h.socket;
    case Holder::Kind::Window:
      break;
  }
  return "window";
}

Holder read_holder_note(std::string_view text) {
  auto line = [&text]() {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!l.empty() && l.back() == '\r' && nl != std::string_view::npos) l.remove_suffix(1);
    return l;
  };
  const auto first = line();
  if (first == "headless") return Holder::headless();
  if (first == "serve") {
    const auto second = line();
    if (!second.empty()) return Holder::serve(std::string(second));
  }
  return Holder::window();
}

namespace {

std::string errno_text(int err) { return mc::Error::from_errno(err).message(); }

}  // namespace

Claim claim_single_instance(const fs::path& config_dir, const Holder& role, const ClaimOptions& options) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) {
    mc::log::warn(kTarget, "could not make {} for the instance lock: {}", config_dir.string(), ec.message());
    return Held{};
  }
  const auto lock_path = config_dir / "instance.lock";
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    mc::log::warn(kTarget, "could not open {}: {}; not checking for another copy", lock_path.string(),
                  errno_text(errno));
    return Held{};
  }
  LockFile lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + (options.replacing ? options.wait : std::chrono::milliseconds(0));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      mc::log::warn(kTarget, "could not lock {}: {}; not checking for another copy", lock_path.string(),
                    errno_text(err));
      return Held{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The holder writes its note just after taking the lock: a copy that lost a race for it
      // may look before the note is there, and must not take the holder for a window then.
      std::string note = mc::files::read(config_dir / "instance.holder").value_or(std::string());
      for (int i = 0; i < 40 && note.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        note = mc::files::read(config_dir / "instance.holder").value_or(std::string());
      }
      const auto holder = read_holder_note(note);
      // This copy ends or becomes a window of the one running, whose log then says so: a copy
      // started with its output thrown away (as the update helper starts one) leaves no other
      // trace of why it did not run.
      mc::log::append_log(false);
      mc::log::info(kTarget, "a second copy of Marrowvane (process {}) started and gives way to the one running",
                    ::getpid());
      switch (holder.kind) {
        case Holder::Kind::Headless:
          mc::log::info(kTarget, "Marrowvane is already running without a window (--headless)");
          break;
        case Holder::Kind::Serve:
          mc::log::info(kTarget, "Marrowvane is already running without a window, serving on {}", holder.socket);
          break;
        case Holder::Kind::Window: {
          mc::log::info(kTarget, "Marrowvane is already running; asking it to show its window");
          int req = ::open((config_dir / "show.request").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
          if (req < 0) mc::log::warn(kTarget, "could not ask it to: {}", errno_text(errno));
          else ::close(req);
          break;
        }
      }
      return Other{holder};
    }
    std::this_thread::sleep_for(options.step);
  }
  // A request left by an earlier copy must not bring the new window forward.
  fs::remove(config_dir / "show.request", ec);
  // Read only by a copy that finds the lock held, so only while this process runs: not flushed.
  mc::files::WriteOptions note_options;
  note_options.flush = false;
  if (auto s = mc::files::write_atomic(config_dir / "instance.holder", holder_note(role), note_options); !s)
    mc::log::warn(kTarget, "could not say what this copy is beside the instance lock: {}", s.error().message());
  if (options.watch) {
    try {
      mc::threads::spawn("marrowvane-instance", [dir = config_dir] { watch_show_requests(dir); }).detach();
    } catch (const std::system_error& e) {
      mc::log::warn(kTarget, "could not watch for another copy asking for the window: {}", e.what());
    }
  }
  return Held{std::move(lock)};
}

bool take_show_request(const fs::path& config_dir) {
  if (::unlink((config_dir / "show.request").c_str()) != 0) return false;
  SHOW_REQUESTED = true;
  if (auto wake = g_waker.load()) wake();
  return true;
}

void watch_show_requests(fs::path config_dir) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    take_show_request(config_dir);
  }
}

void note_waiting_questions(const std::filesystem::path& config_dir, const std::vector<std::string>& lines) {
  const auto path = config_dir / "questions.waiting";
  if (lines.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // Read only by a copy that finds the lock held, as the holder's note is: not flushed.
  mc::files::WriteOptions options;
  options.mode = mode_t{0600};
  options.flush = false;
  if (auto s = mc::files::write_atomic(path, text, options); !s)
    mc::log::warn(kTarget, "could not note the waiting questions: {:#}", s.error());
}

std::vector<std::string> waiting_questions(const std::filesystem::path& config_dir) {
  std::vector<std::string> lines;
  const std::string text = mc::files::read(config_dir / "questions.waiting").value_or(std::string());
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace marrowvane::instance
