/*
 * Tests small shared core pieces. Errors stack context over a system failure, and the log filter
 * matches modules and lets a capture see records it drops. Thread names are cut to the operating
 * system's limit, a thread can be joined within a time limit, and the core clock can be pointed at
 * a manual clock. Tests that change the global log filter set it back to "warn" at their end, and
 * the clock test unsets the manual clock, so later tests find that shared state as before.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/threads.h"

namespace mc = marrowvane_core;

namespace {

TEST(Error, ContextPushesTheOldFailureDown) {
  // Each context call puts its text on top: message() gives only the newest, chain() joins all of
  // them from newest down to the errno text with ": ", and the kind from ENOENT survives the
  // wrapping.
  mc::Error e = mc::Error::from_errno(ENOENT).context("could not read /x/config.json").context("settings not loaded");
  EXPECT_EQ(e.message(), "settings not loaded");
  EXPECT_EQ(e.chain(), "settings not loaded: could not read /x/config.json: No such file or directory");
  EXPECT_EQ(e.kind(), mc::ErrorKind::NotFound);
  // Plain {} formats only the message, while {:#} formats the full chain.
  EXPECT_EQ(fmt::format("{}", e), "settings not loaded");
  EXPECT_EQ(fmt::format("{:#}", e), e.chain());

  mc::Result<int> r = mc::fail("the signature is not 64 bytes");
  auto wrapped = mc::with_context(r, "the update is not believed");
  EXPECT_EQ(wrapped.error().chain(), "the update is not believed: the signature is not 64 bytes");
}

TEST(Log, FilterPicksTheLongestMatchingModule) {
  // A bare level is the default for all targets; module=level entries override it for that module
  // and the modules under it.
  mc::log::set_filter("warn,marrowvane_core=info,marrowvane_core::net=debug,ngtcp2=off");
  EXPECT_TRUE(mc::log::enabled("marrowvane_core::net", mc::log::Level::Debug));
  // This target continues "marrowvane_core::net" with "::", so the longer net entry at debug wins
  // over marrowvane_core=info.
  EXPECT_TRUE(mc::log::enabled("marrowvane_core::net::session", mc::log::Level::Debug));
  // "netx" is not under "net", because matching goes by whole "::" segments, so
  // marrowvane_core=info applies instead.
  EXPECT_FALSE(mc::log::enabled("marrowvane_core::netx", mc::log::Level::Debug));
  EXPECT_TRUE(mc::log::enabled("marrowvane_core::netx", mc::log::Level::Info));
  // "marrowvane_core_other" matches no module entry, so the default warn applies and info is off.
  EXPECT_FALSE(mc::log::enabled("marrowvane_core_other", mc::log::Level::Info));
  // off turns off every level, even Error.
  EXPECT_FALSE(mc::log::enabled("ngtcp2", mc::log::Level::Error));
  EXPECT_TRUE(mc::log::enabled("marrowvane", mc::log::Level::Warn));

  mc::log::set_filter(mc::log::kDefaultFilter);
  EXPECT_TRUE(mc::log::enabled("marrowvane::runtime", mc::log::Level::Info));
  EXPECT_FALSE(mc::log::enabled("marrowvane::runtime", mc::log::Level::Debug));
  EXPECT_FALSE(mc::log::enabled("gnutls", mc::log::Level::Info));
  mc::log::set_filter(std::string(mc::log::kDefaultFilter) + "," + std::string(mc::log::kDetailedFilter));
  EXPECT_TRUE(mc::log::enabled("marrowvane_platform::x11", mc::log::Level::Debug));
  mc::log::set_filter("warn");
}

TEST(Log, CaptureSeesRecordsBelowTheFilter) {
  mc::log::set_filter("error");
  mc::log::Capture capture;
  // The filter only allows errors, yet the capture still records this Info record with its target
  // and formatted text.
  mc::log::info("marrowvane_core::seal", "could not seal the config: {}", "disk full");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "marrowvane_core::seal");
  EXPECT_EQ(records[0].level, mc::log::Level::Info);
  EXPECT_TRUE(capture.contains("could not seal the config: disk full"));
  mc::log::set_filter("warn");
}

TEST(Threads, OsNamesAreCutToFifteenBytesOnCharacterBoundaries) {
  // "marrowvane-runt" is exactly 15 bytes.
  EXPECT_EQ(mc::threads::os_name("marrowvane-runtime"), "marrowvane-runt");
  EXPECT_EQ(mc::threads::os_name("short"), "short");
  // A two-byte character straddling the limit is dropped whole.
  EXPECT_EQ(mc::threads::os_name("marrowvane-run\xc3\xa9x"), "marrowvane-run");

  std::string seen;
  // 16 bytes hold the 15-byte name plus its terminating NUL.
  char os[16] = {};
  auto t = mc::threads::spawn("marrowvane-core-serve", [&] {
    seen = mc::threads::current_name();
    pthread_getname_np(pthread_self(), os, sizeof os);
  });
  t.join();
  // current_name keeps the full name, while the operating system holds the cut one.
  EXPECT_EQ(seen, "marrowvane-core-serve");
  EXPECT_STREQ(os, "marrowvane-core");
}

// A thread told to stop is joined once it says it finished; one that does not within the
// limit is let go, and the caller goes on.
TEST(Threads, JoinWithinJoinsAFinishedThreadAndLetsAStuckOneGo) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto quick = mc::threads::spawn("quick", [finished] { finished->store(true); });
  EXPECT_TRUE(mc::threads::join_within(quick, *finished, std::chrono::seconds(5)));
  EXPECT_FALSE(quick.joinable());

  // The flags are shared_ptrs because the stuck thread is let go and keeps reading them after this
  // test's locals would be gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck_finished = std::make_shared<std::atomic<bool>>(false);
  auto stuck = mc::threads::spawn("stuck", [release, stuck_finished] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stuck_finished->store(true);
  });
  // The thread cannot finish within 20 ms; join_within returns false and leaves the thread no
  // longer joinable. Setting release afterwards lets it end.
  EXPECT_FALSE(mc::threads::join_within(stuck, *stuck_finished, std::chrono::milliseconds(20)));
  EXPECT_FALSE(stuck.joinable());
  release->store(true);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  mc::clock::ManualClock manual(1000);
  mc::clock::set_current(&manual);
  auto t0 = mc::clock::now();
  EXPECT_EQ(mc::clock::now(), t0);
  manual.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(mc::clock::now() - t0, std::chrono::milliseconds(250));
  // The manual clock started at 1000 ms and moved 250 ms, giving 1250.
  EXPECT_EQ(mc::clock::wall_ms(), 1250u);
  mc::clock::set_current(nullptr);
  // With no manual clock set, wall_ms reads the real clock again, far above the manual value.
  EXPECT_GT(mc::clock::wall_ms(), 1'600'000'000'000u);
}

}  // namespace
