// The real program updates itself: a copy in a folder of its own, serving windows, is offered
// 99.0.0 by a release server on loopback, installs it when a window asks, quits with status 0,
// and the helper starts the new file (the archive's bytes, in the old file's mode) serving the
// same socket. The new copy is still this version, so it reports the attempt that did not take;
// stopping it counts as up, and the helper ends. When the new file cannot start, the helper puts
// the running program back and starts it, and it too reports the attempt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "app/core_handle.h"
#include "app/link/client.h"
#include "app/program.h"
#include "platform/memory/memory_platform.h"
#include "core/update/manifest.h"
#include "support/env_var.h"
#include "app/test_copy.h"
#include "support/fake_cloud.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using marrowvane::ipc::Request;
using marrowvane_test::eventually;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using marrowvane_test::Program;
using namespace std::chrono_literals;

// The processes of this user whose program is `file`, by /proc.
std::vector<pid_t> running(const fs::path& file) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec || exe != file) continue;
    // A zombie has ended.
    auto stat = marrowvane_test::slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The update helpers working on this folder, by their command line.
std::vector<pid_t> helpers(const fs::path& folder) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = marrowvane_test::slurp(e.path() / "cmdline");
    if (cmdline.find((folder / ".marrowvane-update-").string()) == std::string::npos) continue;
    auto stat = marrowvane_test::slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool helper_runs(const fs::path& folder) { return !helpers(folder).empty(); }

// A release of 99.0.0 on a server on loopback, the archive sent straight from memory (it holds
// the sanitized program, hundreds of megabytes: no copy of it is made per request).
class Release {
 public:
  explicit Release(std::string archive) : archive_(std::move(archive)) {
    manifest_ = marrowvane_test::manifest_for("99.0.0", "2026-01-01T00:00:00Z", cloud_.base() + "/update.zip", archive_);
    signature_ = key_.sign(manifest_);
    cloud_.intercept = [this](const FakeRequest& r) -> std::optional<FakeReply> {
      FakeReply reply;
      if (r.path == "/version.json") {
        reply.body = manifest_;
      } else if (r.path == "/version.json.sig") {
        reply.body = signature_;
      } else if (r.path == "/update.zip") {
        reply = FakeReply::held(archive_);
      } else {
        reply.status = 404;
      }
      return reply;
    };
  }
  // The first check comes a second after the start rather than a release's half minute.
  marrowvane_test::Env env() const {
    return {{"MARROWVANE_UPDATE_MANIFEST", cloud_.base() + "/version.json"},
            {"SSL_CERT_FILE", cloud_.ca_file()},
            {"MARROWVANE_LOG", "info,marrowvane::updates=debug"},
            {"MARROWVANE_UPDATE_FIRST_CHECK_SECONDS", "1"}};
  }
  FakeCloud& cloud() { return cloud_; }
  const std::string& manifest() const { return manifest_; }

 private:
  std::string archive_;
  marrowvane_test::ReleaseKey key_;
  std::string manifest_;
  std::string signature_;
  // Last, so that its connections end before what they serve goes.
  FakeCloud cloud_;
};

// A copy of the build's program in a folder of its own, its configuration beside it. Whatever
// still runs the copy's file at the end is stopped.
class UpdateProcess : public ::testing::Test {
 protected:
  UpdateProcess() : dir("update-process") {
    fs::create_directories(bin);
    // The copy runs as the build's program does, without the symbols and line tables that are
    // a third of its size: every step of an update (download, check, unpacking, the swap)
    // carries the whole file, and under the sanitizers each hundred megabytes takes long.
    const std::string strip = "objcopy --strip-all '" + build + "' '" + program.string() + "' >/dev/null 2>&1";
    if (std::system(strip.c_str()) != 0) {
      fs::remove(program);
      fs::copy_file(build, program);
    }
    fs::permissions(program, fs::perms(0750));
    bytes = marrowvane_test::slurp(program);
  }
  ~UpdateProcess() override {
    // What the sanitizers said of any copy, written to files as the helper's copy has no output.
    std::error_code ec;
    if (HasFailure())
      for (const auto& e : fs::directory_iterator(dir.path(), ec))
        if (e.path().filename().string().starts_with("sanitizer"))
          std::cout << e.path().filename().string() << ":\n" << marrowvane_test::slurp(e.path());
    for (pid_t pid : helpers(bin)) ::kill(pid, SIGKILL);
    for (pid_t pid : running(program)) ::kill(pid, SIGKILL);
  }

  // Starts the copy serving `socket`, then waits for a window's view to offer 99.0.0 ready to
  // install: the first check comes soon after the start, and installing by itself is on, so the
  // release is downloaded ahead.
  std::shared_ptr<marrowvane::CoreHandle> serve_until_ready(Release& release, marrowvane_test::Env extra = {}) {
    auto env = release.env();
    env.insert(env.end(), extra.begin(), extra.end());
    // The helper starts the new copy with its output thrown away: a sanitizer's report of it
    // goes to a file the test can show.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* now = std::getenv(name);
      env.push_back({name, fmt::format("{}{}log_path={}", now ? now : "", now && *now ? ":" : "",
                                       (dir.path() / "sanitizer").string())});
    }
    copy = std::make_unique<Program>(config, dir.path() / "old.out", std::vector<std::string>{"--serve", socket.string()},
                                     env, place());
    if (!eventually([&] { return fs::exists(socket); }, 30s)) {
      ADD_FAILURE() << copy->out();
      return nullptr;
    }
    // The socket's file appears at its bind, a moment before it listens.
    std::shared_ptr<marrowvane::CoreHandle> connected;
    std::string refused;
    eventually([&] {
      auto tried = marrowvane::ipc::run_ipc_client(socket, std::make_shared<marrowvane_platform::MemoryPlatform>());
      if (tried) connected = std::move(*tried);
      else refused = tried.error().chain();
      return connected != nullptr;
    }, 30s);
    if (!connected) {
      ADD_FAILURE() << refused;
      return nullptr;
    }
    using Kind = marrowvane::ipc::State::Kind;
    if (!eventually([&] {
          auto v = connected->view();
          return v && v->status.update.kind == Kind::Ready;
        }, 240s)) {
      ADD_FAILURE() << copy->out() << "\n" << release.cloud().requests().size() << " requests reached the server";
      return nullptr;
    }
    EXPECT_EQ(connected->view()->status.update.available.version, "99.0.0");
    return connected;
  }

  // Asks the copy to install; it quits with status 0 once the helper is started.
  void install(std::shared_ptr<marrowvane::CoreHandle> window) {
    window->send(Request::InstallUpdate{"99.0.0"});
    // Reading, checking and unpacking the archive takes a while under the sanitizers.
    EXPECT_TRUE(eventually([&] { return !copy->running(); }, 120s)) << copy->out();
    EXPECT_EQ(copy->wait_exit(), 0) << copy->out();
    EXPECT_NE(copy->out().find("quitting for the update; the installer starts Marrowvane again"), std::string::npos)
        << copy->out();
  }

  // The copy's log holds the report of the attempt that did not take.
  bool reports_the_attempt() const {
    const auto log = config / "cache" / "marrowvane.log";
    return marrowvane_test::slurp(log).find(fmt::format(
               "the update to 99.0.0 was started and this is still {}: it did not install", MARROWVANE_VERSION)) !=
           std::string::npos;
  }

  // The running copy's log carries the helper's note that holds `step`.
  ::testing::AssertionResult logs_from_the_helper(std::string_view step) const {
    const auto log = config / "cache" / "marrowvane.log";
    if (eventually([&] {
          const auto text = marrowvane_test::slurp(log);
          const auto at = text.find(step);
          return at != std::string::npos && text.rfind("from the update helper: ", at) != std::string::npos;
        }, 30s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no note \"" << step << "\" in the log:\n" << marrowvane_test::slurp(log);
  }

  // One process runs the program file, which holds `bytes` in the first copy's mode, reports the
  // attempt that did not take and serves the socket.
  void expect_one_copy_of_these_bytes_serving(std::chrono::seconds limit) {
    const auto log = config / "cache" / "marrowvane.log";
    ASSERT_TRUE(eventually([&] { return running(program).size() == 1; }, limit))
        << copy->out() << marrowvane_test::slurp(log) << where_the_swap_stands();
    EXPECT_EQ(marrowvane_test::slurp(program), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(eventually([&] { return reports_the_attempt(); }, 60s)) << marrowvane_test::slurp(log);
    EXPECT_TRUE(socket_serves());
  }

  // What a swap that did not finish left: the copies running, the helpers and the files beside
  // the program.
  std::string where_the_swap_stands() const {
    std::string out = fmt::format("\n{} copies run the program, {} helpers run; beside it:", running(program).size(),
                                  helpers(bin).size());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin, ec)) out += " " + e.path().filename().string();
    out += "; in the cache:";
    for (const auto& e : fs::directory_iterator(config / "cache", ec)) out += " " + e.path().filename().string();
    // The helper's own notes, until a copy it started has logged them.
    if (fs::exists(record)) out += "; the helper noted:\n" + marrowvane_test::slurp(record);
    return out;
  }

  // A window's view arrives from whatever serves the socket now (the file may still be the old
  // copy's until the new one listens).
  bool socket_serves() const {
    return eventually([&] {
      auto again = marrowvane::ipc::run_ipc_client(socket, std::make_shared<marrowvane_platform::MemoryPlatform>());
      return again && eventually([&] { return (*again)->view_arrived(); }, 5s);
    }, 60s);
  }

  marrowvane_test::Place place() const {
    marrowvane_test::Place p;
    p.program = program.string();
    return p;
  }

  marrowvane_test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path program = bin / "marrowvane";
  const fs::path config = dir.path() / "config";
  const fs::path socket = dir.path() / "core.sock";
  const fs::path record = bin / "marrowvane.update-record";
  // The program with the test key and the shortened waits, which the program users run refuses.
  const std::string build = marrowvane_test::test_copy_program();
  std::string bytes;
  std::unique_ptr<Program> copy;
};

TEST_F(UpdateProcess, AServingCopyInstallsAnOfferedReleaseAndTheNewFileServesInItsPlace) {
  // The archive holds the same program: once installed it is still this version. Deflated, as
  // a release is, it is a fraction of the program's size to download.
  Release release(marrowvane_test::zip_of({{"marrowvane", bytes}}, {}, 1));
  {
    // The program's own client reaches the server with the authority in SSL_CERT_FILE.
    marrowvane_test::EnvVar ca("SSL_CERT_FILE", release.cloud().ca_file());
    auto fetched = marrowvane_core::update::fetch_manifest_body_now(*marrowvane_core::http::http_client(),
                                                                    release.cloud().base() + "/version.json");
    ASSERT_TRUE(fetched) << fetched.error().chain();
    EXPECT_EQ(*fetched, release.manifest());
  }
  // The new copy counts itself up only when stopped, not after its minute: on a busy machine
  // the minute may pass before the old file is looked for.
  auto window = serve_until_ready(release, {{"MARROWVANE_UPDATE_SETTLED_AFTER_SECONDS", "3600"}});
  ASSERT_TRUE(window);
  install(std::move(window));

  // The helper swaps the files and starts the new one serving the same socket, which logs how.
  expect_one_copy_of_these_bytes_serving(60s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logs_from_the_helper("Marrowvane quit; the new program is in place and starting"));

  // Stopping the new copy counts as up: the old file goes and the helper ends.
  EXPECT_TRUE(fs::exists(bin / "marrowvane.replaced"));
  for (pid_t pid : running(program)) ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return running(program).empty(); }, 30s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(bin / "marrowvane.replaced"); }, 10s));
  EXPECT_TRUE(eventually([&] { return !helper_runs(bin); }, 10s));
  EXPECT_EQ(marrowvane_test::slurp(program), bytes) << "nothing was taken back";
}

TEST_F(UpdateProcess, ANewFileThatCannotStartIsTakenBackAndTheRunningProgramStartsAgain) {
  // The release's program ends at once, as one that crashes while it starts would.
  Release release(marrowvane_test::zip_of({{"marrowvane", "#!/bin/sh\nexit 3\n"}}));
  // The helper's wait for the new copy to settle, a release's 90 seconds, is cut to 5.
  auto window = serve_until_ready(release, {{"MARROWVANE_UPDATE_SETTLE_SECONDS", "5"}});
  ASSERT_TRUE(window);
  install(std::move(window));

  // Nothing runs the new file, so once the helper's wait for the new copy to settle is up it
  // puts the old program back and starts it the same way.
  expect_one_copy_of_these_bytes_serving(150s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logs_from_the_helper("the one it replaced is back and starting"));
  EXPECT_TRUE(eventually([&] { return !helper_runs(bin); }, 10s));
  EXPECT_FALSE(fs::exists(bin / "marrowvane.replaced"));
  EXPECT_FALSE(fs::exists(bin / "marrowvane.failed"));

  for (pid_t pid : running(program)) ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return running(program).empty(); }, 30s));
  EXPECT_EQ(marrowvane_test::slurp(program), bytes);
}

// A copy slow to quit for the update: the helper's wait for it, cut to a second, is up while it
// still runs, so nothing is swapped; once it has quit after all, the helper starts it again
// serving the same socket, and that copy's log says what the helper did.
TEST_F(UpdateProcess, ACopySlowToQuitKeepsItsProgramAndIsStartedAgainOnceItHasQuit) {
  Release release(marrowvane_test::zip_of({{"marrowvane", "#!/bin/sh\nexit 3\n"}}));
  auto window = serve_until_ready(release, {{"MARROWVANE_UPDATE_QUIT_WAIT_SECONDS", "1"}});
  ASSERT_TRUE(window);
  window->send(Request::InstallUpdate{"99.0.0"});
  // The copy says it quits once its helper runs, and with this window attached it then waits up
  // to 3 s before it does: it is held stopped from that line on.
  ASSERT_TRUE(eventually([&] {
    return copy->out().find("quitting for the update; the installer starts Marrowvane again") != std::string::npos;
  }, 120s)) << copy->out();
  copy->signal(SIGSTOP);
  ASSERT_TRUE(copy->running()) << "the copy quit before it could be held\n" << copy->out();
  const auto given_up = [&] {
    return marrowvane_test::slurp(record).find("Marrowvane did not quit within 1 s, so the update was not installed") !=
           std::string::npos;
  };
  const bool gave_up = eventually(given_up, 60s);
  copy->signal(SIGCONT);
  ASSERT_TRUE(gave_up) << where_the_swap_stands();
  EXPECT_TRUE(eventually([&] { return !copy->running(); }, 60s)) << copy->out();
  EXPECT_EQ(copy->wait_exit(), 0) << copy->out();
  window.reset();

  expect_one_copy_of_these_bytes_serving(60s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logs_from_the_helper("Marrowvane did not quit within 1 s, so the update was not installed"));
  EXPECT_TRUE(logs_from_the_helper("Marrowvane quit after all; starting it again as it was"));
  EXPECT_FALSE(fs::exists(record)) << "the copy started logs the notes and deletes them";
  EXPECT_TRUE(eventually([&] { return !helper_runs(bin); }, 10s));
  EXPECT_FALSE(fs::exists(bin / "marrowvane.replaced"));

  for (pid_t pid : running(program)) ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return running(program).empty(); }, 30s));
  EXPECT_EQ(marrowvane_test::slurp(program), bytes);
}

// The program users run trusts no key its tests sign with, and keeps a release's half minute
// before its first look whatever the environment asks: pointed at a release signed with the
// test key, it refuses the manifest and fetches no archive.
TEST_F(UpdateProcess, TheProgramUsersRunRefusesAReleaseSignedWithTheTestKey) {
  Release release(marrowvane_test::zip_of({{"marrowvane", "#!/bin/sh\nexit 3\n"}}));
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> first_look;
  int archives = 0;
  auto served = release.cloud().intercept;
  release.cloud().intercept = [&, served](const FakeRequest& r) {
    {
      std::lock_guard g(mutex);
      if (r.path == "/version.json" && !first_look) first_look = std::chrono::steady_clock::now();
      if (r.path == "/update.zip") ++archives;
    }
    return served(r);
  };
  const auto started = std::chrono::steady_clock::now();
  Program users(config, dir.path() / "users.out", {"--headless"}, release.env());
  ASSERT_TRUE(eventually([&] { return users.out().find("update check: ") != std::string::npos; }, 120s)) << users.out();
  const auto out = users.out();
  EXPECT_TRUE(out.find("this build has no release key, so updates cannot be verified") != std::string::npos ||
              out.find("the manifest is not signed by the release key") != std::string::npos)
      << out;
  {
    std::lock_guard g(mutex);
    ASSERT_TRUE(first_look);
    EXPECT_GE(*first_look - started, 25s) << "MARROWVANE_UPDATE_FIRST_CHECK_SECONDS was taken";
    EXPECT_EQ(archives, 0);
  }
  users.signal(SIGTERM);
  EXPECT_EQ(users.wait_exit(), 0) << users.out();
}

}  // namespace
