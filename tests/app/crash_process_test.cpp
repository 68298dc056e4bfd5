// Crashes across runs: a program that installed the crash hook dies (by SIGABRT, or by an
// exception escaping a named thread) and leaves exactly one record; the next headless start of
// the real program counts it and, with `crash_reports` on, sends it to the report service (a
// fake on loopback) and deletes it; with it off, a window sees the count and can let it go.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core_handle.h"
#include "app/link/client.h"
#include "core/crash/crash.h"
#include "core/threads.h"
#include "app/program.h"
#include "platform/memory/memory_platform.h"
#include "support/fake_cloud.h"
#include "support/self_child.h"

namespace {

namespace fs = std::filesystem;
namespace crash = marrowvane_core::crash;
using marrowvane_test::Program;

constexpr const char* kChildVar = "MARROWVANE_TEST_CRASH_CHILD";

// Runs this test program again as the crashing child; gives how it ended (the wait status).
int run_child(const std::string& how, const fs::path& cache) {
  // The child's own sanitizer must not turn the abort or the fault into a report of its own,
  // nor lend the threads a signal stack of its own: the program must bring its own.
  return marrowvane_test::run_self_as_child(
      "CrashChild.DiesAsTold", {std::string(kChildVar) + "=" + how, "MARROWVANE_TEST_CRASH_CACHE=" + cache.string(),
                                "ASAN_OPTIONS=handle_abort=0:handle_segv=0:use_sigaltstack=0:detect_leaks=0"});
}

// Recurses until the stack runs out; each frame keeps a page the compiler cannot fold away.
[[gnu::noinline]] int deeper(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return deeper(depth + 1) + frame[0];
}

// The child: installs the crash hook, then dies as told.
TEST(CrashChild, DiesAsTold) {
  const char* how_text = std::getenv(kChildVar);
  if (!how_text) GTEST_SKIP() << "only run as the crashing child";
  const std::string how = how_text;
  crash::record_panics(std::getenv("MARROWVANE_TEST_CRASH_CACHE"), "0.1.13", "Linux (x86_64)");
  if (how == "abort") std::abort();
  if (how == "overflow") std::exit(deeper(0));
  if (how == "thread-overflow") marrowvane_core::threads::spawn("worker-deep", [] { std::exit(deeper(0)); }).join();
  marrowvane_core::threads::spawn("worker-boom", [] { throw std::runtime_error("the worker gave up"); }).join();
}

class CrashProcess : public ::testing::Test {
 protected:
  CrashProcess() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("crash-process-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    config = dir / "config";
    cache = config / "cache";
    fs::create_directories(cache);
  }
  ~CrashProcess() override { fs::remove_all(dir); }
  fs::path dir, config, cache;
};

TEST_F(CrashProcess, AnExceptionOutOfANamedThreadLeavesOneRecord) {
  int status = run_child("thread", cache);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto waiting = crash::pending(cache);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].second.thread, "worker-boom");
  EXPECT_EQ(waiting[0].second.message, "the worker gave up");
  EXPECT_EQ(waiting[0].second.version, "0.1.13");
  EXPECT_FALSE(waiting[0].second.backtrace.empty());
  for (const auto& e : fs::directory_iterator(cache / "crashes")) EXPECT_NE(e.path().extension(), ".note") << e.path();
}

// A thread that runs out of stack still leaves its note, the handlers running on a stack of
// their own: the main thread and a thread the threads module started.
TEST_F(CrashProcess, AStackOverflowLeavesANote) {
  for (const auto& [how, thread] : {std::pair{"overflow", "main"}, std::pair{"thread-overflow", "worker-deep"}}) {
    fs::remove_all(cache / "crashes");
    int status = run_child(how, cache);
    ASSERT_TRUE(WIFSIGNALED(status)) << how << " ended with " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << how;
    std::vector<crash::Crash> notes;
    for (const auto& e : fs::directory_iterator(cache / "crashes"))
      if (e.path().extension() == ".note")
        if (auto read = crash::read_note(marrowvane_test::slurp(e.path()))) notes.push_back(*read);
    ASSERT_EQ(notes.size(), 1u) << how;
    EXPECT_EQ(notes[0].thread, thread);
    EXPECT_EQ(notes[0].message, "fatal signal SIGSEGV (11)");
    EXPECT_FALSE(notes[0].backtrace.empty());
  }
}

TEST_F(CrashProcess, AnAbortIsFoundAtTheNextStartAndSent) {
  int status = run_child("abort", cache);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(crash::pending(cache).empty());  // a raw note until the next start reads it

  marrowvane_test::FakeCloud cloud;
  std::atomic<int> uploads{0};
  std::string body;
  cloud.intercept = [&](const marrowvane_test::FakeRequest& r) -> std::optional<marrowvane_test::FakeReply> {
    ++uploads;
    body = r.body;
    return marrowvane_test::FakeReply::json(200, R"({"id":"x","short":"C-9"})");
  };
  std::ofstream(config / "config.json") << R"({"crash_reports": true})";
  Program copy(config, dir / "copy.out", {"--headless"},
               {{"MARROWVANE_REPORT_URL", cloud.base() + "/sendReport"}, {"SSL_CERT_FILE", cloud.ca_file()}});
  ASSERT_TRUE(copy.says("1 crash(es) from an earlier run are waiting")) << copy.out();
  ASSERT_TRUE(copy.says("1 crash(es) were sent, as C-9")) << copy.out();
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_TRUE(crash::pending(cache).empty());
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait_exit(), 0);
}

TEST_F(CrashProcess, AWindowSeesTheWaitingCrashUnsentAndLetsItGo) {
  int status = run_child("abort", cache);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  // Sending is off by default: the record waits for the user, and nothing reaches the service.
  marrowvane_test::FakeCloud cloud;
  std::atomic<int> uploads{0};
  cloud.intercept = [&](const marrowvane_test::FakeRequest&) -> std::optional<marrowvane_test::FakeReply> {
    ++uploads;
    return marrowvane_test::FakeReply::json(200, R"({"id":"x","short":"C-9"})");
  };
  const fs::path socket = dir / "core.sock";
  Program copy(config, dir / "copy.out", {"--serve", socket.string()},
               {{"MARROWVANE_REPORT_URL", cloud.base() + "/sendReport"}, {"SSL_CERT_FILE", cloud.ca_file()}});
  ASSERT_TRUE(copy.says("1 crash(es) from an earlier run are waiting")) << copy.out();
  ASSERT_TRUE(marrowvane_test::eventually([&] { return fs::exists(socket); })) << copy.out();
  auto window = marrowvane::ipc::run_ipc_client(socket, std::make_shared<marrowvane_platform::MemoryPlatform>());
  ASSERT_TRUE(window) << window.error().chain();
  auto waiting = [&] {
    auto v = (*window)->view();
    return v && (*window)->view_arrived() ? std::optional<uint64_t>(v->status.crashes_waiting) : std::nullopt;
  };
  ASSERT_TRUE(marrowvane_test::eventually([&] { return waiting() == 1u; })) << copy.out();
  EXPECT_FALSE((*window)->view()->status.crashes_sending);
  EXPECT_EQ(crash::pending(cache).size(), 1u);

  (*window)->send(marrowvane::ipc::Request::DiscardCrashes{});
  ASSERT_TRUE(marrowvane_test::eventually([&] { return waiting() == 0u; })) << copy.out();
  EXPECT_TRUE(copy.says("the waiting crashes were let go unsent")) << copy.out();
  EXPECT_TRUE(crash::pending(cache).empty());
  EXPECT_EQ(uploads.load(), 0);
  window->reset();
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait_exit(), 0) << copy.out();
}

TEST_F(CrashProcess, ReportWritesAnArchiveFromTheFilesOnDisk) {
  std::ofstream(cache / "marrowvane.previous.log") << "[t INFO marrowvane] seen at 203.0.113.7\n";
  const fs::path target = dir / "out.zip";
  // The report holds the logs: it is the user's alone whatever the umask, even over a file that
  // was open to all.
  std::ofstream(target) << "an older file";
  fs::permissions(target, fs::perms(0666));
  const mode_t before = ::umask(0);
  Program copy(config, dir / "copy.out", {"--report", target.string()});
  ::umask(before);
  EXPECT_EQ(copy.wait_exit(), 0) << copy.out();
  EXPECT_NE(copy.out().find(target.string() + "\n"), std::string::npos) << copy.out();
  EXPECT_GT(fs::file_size(target), 100u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
  Program saved(config, dir / "saved.out", {"--report"});
  EXPECT_EQ(saved.wait_exit(), 0) << saved.out();
  bool found = false;
  for (const auto& e : fs::directory_iterator(config / "received"))
    found = found || e.path().filename().string().starts_with("Marrowvane report ");
  EXPECT_TRUE(found);
}

}  // namespace
