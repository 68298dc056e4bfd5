/*
 * Tests the updater against a fake release server that serves a signed manifest, its signature and
 * a zip archive, and counts each archive download. Environment variables point the updater at that
 * manifest and at a temporary config folder. Install is replaced by a step that only records the
 * file it is given. Each check runs one check_once and passes its result to act_on, so state_of
 * shows what a full pass decided. Further tests cover the initial state and an update runtime in a
 * process with no file descriptors left.
 */
#include "app/updates/updater.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "app/link/raw_peer.h"
#include "core/files.h"
#include "core/log.h"
#include "support/async_run.h"
#include "support/env_var.h"
#include "support/fake_cloud.h"
#include "support/release_signing.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace mc = marrowvane_core;
namespace updates = marrowvane::updates;
namespace fs = std::filesystem;
using marrowvane::ipc::State;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;

namespace {

// A release server and an updater's parts pointed at it.
struct UpdaterTest : ::testing::Test {
  FakeCloud cloud;
  marrowvane_test::ReleaseKey key;
  marrowvane_test::TempDir dir;
  std::string archive = marrowvane_test::zip_of({{"marrowvane", "new program"}});
  std::string manifest;
  std::string signature;
  // Counts only requests for /update.zip; the tests use it to tell whether an archive was fetched.
  std::atomic<int> downloads{0};
  std::optional<marrowvane_test::EnvVar> address, config;
  std::shared_ptr<updates::Parts> parts = std::make_shared<updates::Parts>();
  // Files handed to install, read by the test while install may run from the updater's own work,
  // so every access holds installed_mutex.
  std::vector<fs::path> installed;
  std::mutex installed_mutex;

  void SetUp() override {
    // Runs before intercept and the environment are set, since it only needs cloud.base() to build
    // the manifest.
    offer("99.0.0", "2026-01-01T00:00:00Z");
    cloud.intercept = [this](const FakeRequest& r) -> std::optional<FakeReply> {
      FakeReply reply;
      if (r.path == "/version.json") reply.body = manifest;
      else if (r.path == "/version.json.sig") reply.body = signature;
      else if (r.path == "/update.zip") {
        ++downloads;
        reply.body = archive;
      } else reply.status = 404;
      return reply;
    };
    // Emplaced here rather than at construction because the address depends on the fake server's
    // base; both variables stay set for the fixture's lifetime.
    address.emplace("MARROWVANE_UPDATE_MANIFEST", cloud.base() + "/version.json");
    config.emplace("MARROWVANE_CONFIG_DIR", (dir.path() / "config").string());
    parts->download_folder = dir.path() / "Marrowvane-update";
    parts->client = [this] { return cloud.client(); };
    parts->can_replace = [] { return std::nullopt; };
    parts->install = [this](const fs::path& file, const mc::update::Artifact&, const mc::update::StartMode&) -> mc::Status {
      std::lock_guard g(installed_mutex);
      installed.push_back(file);
      return {};
    };
  }
  void offer(const std::string& version, const std::string& published) {
    // The manifest names the archive's URL and is built from the archive itself; the signature is
    // remade each time, so an offer made here always carries a valid signature.
    manifest = marrowvane_test::manifest_for(version, published, cloud.base() + "/update.zip", archive);
    signature = key.sign(manifest);
  }
  void check() {
    // Taken before the check and passed to act_on as the count to compare against.
    const uint64_t installs = parts->installs.load();
    auto result = marrowvane_test::run(updates::check_once(parts));
    // Wraps act_on in a Task<bool> so marrowvane_test::run can drive it to completion.
    auto acting = [](std::shared_ptr<updates::Parts> p, mc::Result<std::optional<mc::update::Available>> r,
                     uint64_t before) -> mc::async::Task<bool> {
      co_await updates::act_on(std::move(p), std::move(r), before);
      co_return true;
    };
    marrowvane_test::run(acting(parts, std::move(result), installs));
  }
  State state() { return updates::state_of(*parts); }
};

}  // namespace

TEST_F(UpdaterTest, AnOfferIsShownAndDownloadedAheadOnlyWhenItMayInstallByItself) {
  check();
  ASSERT_EQ(state().kind, State::Kind::Found) << state().text;
  EXPECT_EQ(state().available.version, "99.0.0");
  // install_by_itself is still false, so the first check finds the release without fetching it.
  EXPECT_EQ(downloads.load(), 0) << "install_updates is off";
  parts->install_by_itself = true;
  check();
  ASSERT_EQ(state().kind, State::Kind::Ready) << state().text;
  EXPECT_EQ(*mc::files::read(state().file), archive);
  EXPECT_FALSE(parts->busy.load());
  check();
  // The third check meets a Ready release, so the count stays at the one download from the second
  // check.
  EXPECT_EQ(downloads.load(), 1) << "a ready release is not downloaded again";
}

TEST_F(UpdaterTest, ABadSignatureOrAnOlderReleaseChangesNothing) {
  check();
  ASSERT_EQ(state().kind, State::Kind::Found);
  const auto before = state();
  mc::log::Capture logs;
  // Signed with a key other than the fixture's, so the manifest is the same but its signature no
  // longer matches the release key.
  signature = marrowvane_test::ReleaseKey(std::string(64, '7')).sign(manifest);
  check();
  EXPECT_EQ(state(), before);
  bool refused = false;
  for (const auto& r : logs.records())
    refused = refused || r.message == "update check: the manifest is not signed by the release key";
  EXPECT_TRUE(refused);
  // A release older than this program is no offer either.
  offer("0.0.1", "2026-02-01T00:00:00Z");
  check();
  EXPECT_EQ(state(), before);
}

TEST_F(UpdaterTest, AReleaseThatFailedBeforeIsOnlyInstalledByHand) {
  fs::create_directories(dir.path() / "config");
  ASSERT_TRUE(mc::files::write_atomic(dir.path() / "config" / "update-attempt", "99.0.0\n"));
  mc::log::Capture logs;
  // The marker holds "99.0.0\n" and comes back without the newline.
  parts->attempted = updates::read_attempt_marker(dir.path() / "config");
  EXPECT_EQ(parts->attempted, "99.0.0");
  EXPECT_TRUE(logs.contains(fmt::format("the update to 99.0.0 was started and this is still {}: it did not install",
                                        updates::kRunningVersion)));
  parts->install_by_itself = true;
  check();
  ASSERT_EQ(state().kind, State::Kind::Found);
  ASSERT_TRUE(state().by_hand);
  EXPECT_TRUE(state().by_hand->starts_with("Marrowvane started installing 99.0.0 before"));
  // A release that failed before is not fetched ahead, even with install_by_itself on.
  EXPECT_EQ(downloads.load(), 0);

  // The user installs it: downloaded, installed, noted, and the process is to quit.
  std::atomic<int> changes{0};
  parts->changed = [&] { ++changes; };
  updates::LiveUpdater updater(parts);
  // A version other than the one on offer is refused and logged; nothing is downloaded.
  updater.install("98.0.0");
  EXPECT_TRUE(logs.contains("asked to install 98.0.0, which is not what is on offer; nothing done"));
  updater.install("99.0.0");
  ASSERT_TRUE(marrowvane_test::eventually([&] { return parts->quitting.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(state().text, "Installing…");
  // The marker is rewritten with the version being installed before install runs.
  EXPECT_EQ(*mc::files::read(dir.path() / "config" / "update-attempt"), "99.0.0");
  {
    std::lock_guard g(installed_mutex);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(*mc::files::read(installed[0]), archive);
  }
  EXPECT_GE(changes.load(), 3) << "downloading, installing, quitting";
  EXPECT_TRUE(marrowvane_test::eventually([&] { return !parts->busy.load(); }, std::chrono::seconds(5)));
}

TEST_F(UpdaterTest, AFailedInstallIsShownWithItsCauses) {
  parts->install = [](const fs::path&, const mc::update::Artifact&, const mc::update::StartMode&) -> mc::Status {
    return mc::fail(mc::Error("the download did not contain a marrowvane program"));
  };
  check();
  updates::LiveUpdater updater(parts);
  updater.install("99.0.0");
  ASSERT_TRUE(marrowvane_test::eventually([&] { return state().kind == State::Kind::Failed; }, std::chrono::seconds(30)));
  EXPECT_EQ(state().text, "the download did not contain a marrowvane program");
  EXPECT_FALSE(parts->quitting.load());
  mc::log::Capture logs;
  // After the failure the release is no longer on offer, so asking again does nothing.
  updater.install("99.0.0");
  EXPECT_TRUE(logs.contains("asked to install 99.0.0, which is not what is on offer; nothing done"));
}

TEST(UpdaterStart, TheDemoStateOffersItsText) {
  // An empty version still gives Found with that empty version, and blocked carries the text from
  // the callback; a missing version (next check) gives Current.
  auto s = updates::initial_state(std::string(""), [] { return std::optional<std::string>("no"); });
  EXPECT_EQ(s.kind, State::Kind::Found);
  EXPECT_EQ(s.available.version, "");
  EXPECT_EQ(s.blocked, "no");
  EXPECT_EQ(updates::initial_state(std::nullopt, [] { return std::optional<std::string>(); }).kind, State::Kind::Current);
  marrowvane_test::TempDir dir;
  // A marker naming the running version means the update went in: reading it yields nothing and
  // deletes the file.
  ASSERT_TRUE(mc::files::write_atomic(dir.path() / "update-attempt", updates::kRunningVersion));
  EXPECT_EQ(updates::read_attempt_marker(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "update-attempt")) << "it went in: the marker goes";
}

// A process with no descriptor left gets no runtime for its checks, and says so. Run in a child
// of its own, whose descriptor limit nothing else shares.
constexpr const char* kNoDescriptorsChild = "MARROWVANE_TEST_NO_DESCRIPTORS_CHILD";

TEST(UpdateRuntimeChild, NoneWithoutDescriptors) {
  if (!std::getenv(kNoDescriptorsChild)) GTEST_SKIP() << "only run as the child";
  // Every new descriptor would be numbered at or above the lowest free one: that is the limit.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  mc::log::Capture logs;
  const bool none = updates::update_runtime() == nullptr;
  const bool told = logs.contains("no runtime for update checks (");
  // _Exit skips test teardown and destructors; the parent learns the result only from this exit
  // status.
  std::_Exit(none && told ? 0 : 1);
}

TEST(UpdateRuntime, NoneWhenTheSystemGivesNoEventQueue) {
  // In the parent, with descriptors left, a runtime must exist.
  ASSERT_TRUE(updates::update_runtime()) << "a runtime where descriptors are left";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' check of an object's type opens descriptors of its own, so in a process with
  // none left it fails on every object: this runs only in a build without them.
  GTEST_SKIP() << "needs a build without the sanitizers";
#endif
#endif
  // Reruns this test binary, filtered to the child test, with the variable set so that test does
  // not skip itself.
  const int status = marrowvane_test::run_self_as_child("UpdateRuntimeChild.NoneWithoutDescriptors",
                                                        {std::string(kNoDescriptorsChild) + "=1"});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child got a runtime, or said nothing";
}
