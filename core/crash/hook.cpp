// The crash hook and the fatal-signal handlers. The signal handler may use only
// async-signal-safe calls: everything it needs (the note's path, the fixed lines) is prepared
// when it is installed, and backtrace() is called once then so that its library is loaded.
// That call asks for no frames: it loads the library without walking this stack, which would
// bring the program's unwind tables into memory for nothing.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/crash/crash.h"
#include "core/files.h"
#include "core/signal_stack.h"

namespace marrowvane_core::crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Prepared at install, read by the handler.
char g_note_path[4096];
char g_version_line[128];
char g_os_line[160];
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_in_handler{false};
// A panic of this process already left its record (the abort that follows it must not leave
// a second one).
std::atomic<bool> g_recorded{false};

void put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }

void put_number(int fd, uint64_t v) {
  char buf[24];
  size_t i = sizeof(buf);
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  put(fd, buf + i, sizeof(buf) - i);
}

void leave_note(int sig) {
  int fd = ::open(g_note_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t at_ms = ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  char thread[17] = {};
  ::prctl(PR_GET_NAME, thread, 0, 0, 0);
  // The thread that started the program carries the program's own name.
  bool main_thread = ::getpid() == static_cast<pid_t>(::gettid());
  put(fd, "fatal signal ");
  put(fd, signal_name(sig).data());
  put(fd, " (");
  put_number(fd, static_cast<uint64_t>(sig));
  put(fd, ")\nat_ms ");
  put_number(fd, at_ms);
  put(fd, "\nthread ");
  put(fd, main_thread ? "main" : thread);
  put(fd, "\n");
  put(fd, g_version_line);
  put(fd, g_os_line);
  put(fd, "backtrace:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  size_t index = 0;
  while (index < kSignalCount && kSignals[index] != sig) ++index;
  if (!g_in_handler.exchange(true) && !g_recorded.load()) leave_note(sig);
  if (index < kSignalCount) {
    const struct sigaction& prev = g_previous[index];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
    }
  }
  // The default action ends the process with the signal, as if nothing had been installed.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Notes of processes that are gone become records; a note is removed once its record is
// written or refused for the limit.
void collect_notes(const fs::path& cache) {
  std::error_code ec;
  fs::directory_iterator it(cache / kFolder, ec);
  if (ec) return;
  std::vector<fs::path> notes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".note") notes.push_back(it->path());
  }
  for (const auto& path : notes) {
    std::string stem = path.stem().string();
    pid_t pid = static_cast<pid_t>(std::atol(stem.substr(0, stem.find('-')).c_str()));
    if (pid == ::getpid() || process_alive(pid)) continue;
    auto text = files::read(path, 1024 * 1024);
    if (!text) continue;
    auto crash = read_note(*text);
    if (crash) {
      auto written = write(cache, *crash);
      if (!written && written.error().message() != "enough crashes are already waiting") continue;
    }
    fs::remove(path, ec);
  }
}

void install_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[1];
    ::backtrace(warm, 0);
    for (size_t i = 0; i < kSignalCount; ++i) {
      struct sigaction sa{};
      sa.sa_sigaction = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
      ::sigaction(kSignals[i], &sa, &g_previous[i]);
    }
  });
}

void copy_line(char* out, size_t size, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + std::string(value) + "\n";
  if (line.size() >= size) line = line.substr(0, size - 2) + "\n";
  std::memcpy(out, line.c_str(), line.size() + 1);
}

}  // namespace

void record_panics(const fs::path& cache, std::string version, std::string os) {
  std::string note = (cache / kFolder / fmt::format("{}-{}.note", ::getpid(), now_ms())).string();
  if (note.size() < sizeof(g_note_path)) std::memcpy(g_note_path, note.c_str(), note.size() + 1);
  copy_line(g_version_line, sizeof(g_version_line), "version ", version.substr(0, 64));
  copy_line(g_os_line, sizeof(g_os_line), "os ", os.substr(0, 128));
  std::error_code ec;
  fs::create_directories(cache / kFolder, ec);
  collect_notes(cache);

  auto previous = panic::take_hook();
  panic::set_hook([cache, version, os, previous](const panic::Info& info) {
    g_recorded = true;
    auto written = write(cache, Crash::from_panic(info, now_ms(), version, os));
    (void)written;
    previous(info);
  });
  panic::hook_terminate();
  // The handlers run on a stack of their own, so that a thread that ran out of stack still
  // leaves its note: this thread's here, every other's as core/threads starts it.
  signal_stack::give();
  install_signal_handlers();
}

}  // namespace marrowvane_core::crash
