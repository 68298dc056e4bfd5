/*
 * Tests the single-instance claim: the note a holder leaves to describe itself, and
 * claim_single_instance choosing between Held and Other for one folder. A winner keeps a lock on a
 * file in the folder and writes its note. A loser reads that note back as Other's holder and logs
 * who is running. When the holder is a window, the loser also leaves an empty show.request for
 * take_show_request to consume. Replacing polls until the holder lets go or the wait runs out, and
 * a folder that cannot be used still yields Held, with no lock held.
 */
#include "app/instance.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"

namespace marrowvane::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parsing accepts one kind word per note, with \r\n as well as \n line ends. A serve note needs
// its path on the very next line. Anything short of that, or empty, or bytes that are no known
// word, falls back to window.
TEST(HolderNote, ReadsAndWrites) {
  struct Case {
    std::string text;
    Holder holder;
  };
  const Case cases[] = {
      {"window", Holder::window()},
      {"headless", Holder::headless()},
      {"headless\r\n", Holder::headless()},
      {"serve\n/run/x.sock", Holder::serve("/run/x.sock")},
      {"serve\r\n/run/x.sock\r\n", Holder::serve("/run/x.sock")},
      {"serve\n", Holder::window()},
      {"serve", Holder::window()},
      {"serve\n\n/x", Holder::window()},
      {"", Holder::window()},
      {"\xFF\xFE", Holder::window()},
  };
  for (const auto& c : cases) EXPECT_EQ(read_holder_note(c.text), c.holder) << c.text;
  // Every holder survives a write and a read, including a path with a space; a serve note is
  // written with no trailing newline.
  for (const auto& h : {Holder::window(), Holder::headless(), Holder::serve("/tmp/a b")})
    EXPECT_EQ(read_holder_note(holder_note(h)), h);
  EXPECT_EQ(holder_note(Holder::serve("/s")), "serve\n/s");
}

class Instance : public ::testing::Test {
 protected:
  // One folder per process and test name, so parallel runs and tests never share a lock; it is
  // emptied before and after each test.
  fs::path dir = fs::temp_directory_path() /
                 ("instance-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
  ClaimOptions quiet() const {
    ClaimOptions o;
    o.watch = false;
    return o;
  }
};

TEST_F(Instance, SecondCopyActsOnTheNote) {
  fs::create_directories(dir);
  // An empty show.request left over from earlier must be removed when the lock is won.
  std::ofstream(dir / "show.request") << "";
  auto first = claim_single_instance(dir, Holder::serve("/tmp/core.sock"), quiet());
  ASSERT_TRUE(std::holds_alternative<Held>(first));
  EXPECT_TRUE(std::get<Held>(first).lock.holds());
  EXPECT_FALSE(fs::exists(dir / "show.request")) << "a stale request is dropped";

  // flock excludes other open files, even in one process.
  marrowvane_core::log::Capture cap;
  // The second claim loses even within one process. It reports the serve holder and its socket in
  // the log, and with a serve holder it writes no show.request.
  auto second = claim_single_instance(dir, Holder::window(), quiet());
  ASSERT_TRUE(std::holds_alternative<Other>(second));
  EXPECT_EQ(std::get<Other>(second).holder, Holder::serve("/tmp/core.sock"));
  EXPECT_TRUE(cap.contains("Marrowvane is already running without a window, serving on /tmp/core.sock"));
  EXPECT_FALSE(fs::exists(dir / "show.request"));
}

TEST_F(Instance, LoserToAWindowAsksForItAndTheHolderTakesIt) {
  auto first = claim_single_instance(dir, Holder::window(), quiet());
  ASSERT_TRUE(std::holds_alternative<Held>(first));
  // SHOW_REQUESTED is a global flag, so it is cleared before the check and exchanged back to false
  // afterwards.
  SHOW_REQUESTED = false;
  EXPECT_FALSE(take_show_request(dir));
  auto second = claim_single_instance(dir, Holder::headless(), quiet());
  ASSERT_TRUE(std::holds_alternative<Other>(second));
  EXPECT_TRUE(fs::exists(dir / "show.request"));
  EXPECT_EQ(fs::file_size(dir / "show.request"), 0u);
  // take_show_request reports the request, raises the flag and deletes the file, so one request is
  // taken only once.
  EXPECT_TRUE(take_show_request(dir));
  EXPECT_TRUE(SHOW_REQUESTED.exchange(false));
  EXPECT_FALSE(fs::exists(dir / "show.request"));
}

TEST_F(Instance, ReplacingWaitsForTheHolderToEnd) {
  auto first = claim_single_instance(dir, Holder::headless(), quiet());
  ASSERT_TRUE(std::holds_alternative<Held>(first));
  std::thread ender([&] {
    std::this_thread::sleep_for(150ms);
    first = Other{};  // closes the lock file
  });
  // With replacing on, the claim retries every step until the wait runs out; here the holder lets
  // go after about 150 ms, well inside 5 s.
  ClaimOptions o = quiet();
  o.replacing = true;
  o.wait = 5s;
  o.step = 20ms;
  auto second = claim_single_instance(dir, Holder::window(), o);
  ender.join();
  EXPECT_TRUE(std::holds_alternative<Held>(second));

  // A rival that stays past the wait is read as without replacing.
  o.wait = 60ms;
  auto third = claim_single_instance(dir, Holder::window(), o);
  ASSERT_TRUE(std::holds_alternative<Other>(third));
  EXPECT_EQ(std::get<Other>(third).holder, Holder::window());
}

TEST_F(Instance, RacingProcessesOneWins) {
  fs::create_directories(dir);
  constexpr int kCopies = 6;
  int pipes[kCopies][2];
  pid_t pids[kCopies];
  // Every copy holds what it won until all have answered: on a busy machine a late copy could
  // otherwise start after the winner had already ended.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  for (int i = 0; i < kCopies; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      ClaimOptions o;
      o.watch = false;
      auto c = claim_single_instance(dir, Holder::headless(), o);
      char won = std::holds_alternative<Held>(c) ? '1' : '0';
      (void)!::write(pipes[i][1], &won, 1);
      ::close(release[1]);
      char end;
      (void)!::read(release[0], &end, 1);
      ::_exit(0);
    }
  }
  int winners = 0;
  for (int i = 0; i < kCopies; ++i) {
    char won = 0;
    ASSERT_EQ(::read(pipes[i][0], &won, 1), 1);
    winners += won == '1';
  }
  ::close(release[1]);
  ::close(release[0]);
  for (int i = 0; i < kCopies; ++i) {
    ::waitpid(pids[i], nullptr, 0);
    ::close(pipes[i][0]);
    ::close(pipes[i][1]);
  }
  // Exactly one of the six copies may win.
  EXPECT_EQ(winners, 1);
}

TEST_F(Instance, UnusableFolderRunsAsTheOnlyCopy) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  marrowvane_core::log::Capture cap;
  // dir/file is a plain file, so no folder can be made beneath it. The claim still runs this copy
  // as Held, with holds() false, and logs why.
  auto c = claim_single_instance(dir / "file" / "config", Holder::window(), quiet());
  ASSERT_TRUE(std::holds_alternative<Held>(c));
  EXPECT_FALSE(std::get<Held>(c).lock.holds());
  EXPECT_TRUE(cap.contains("for the instance lock: "));
}

}  // namespace
}  // namespace marrowvane::instance
