#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/log_repeats.h"

namespace mc = marrowvane_core;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogLine, Form) {
  using namespace std::chrono;
  const auto at = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{678};
  EXPECT_EQ(mc::log::format_line(at, mc::log::Level::Info, "marrowvane", "Marrowvane 0.1.13 started"),
            "[2025-01-02T03:04:05.678Z INFO  marrowvane] Marrowvane 0.1.13 started\n");
  EXPECT_EQ(mc::log::format_line(at, mc::log::Level::Error, "marrowvane::ipc", "first\nsecond\n"),
            "[2025-01-02T03:04:05.678Z ERROR marrowvane::ipc] first\n    second\n    \n");
  EXPECT_EQ(mc::log::format_line(sys_days{year{1970} / 1 / 1}, mc::log::Level::Debug, "t", ""),
            "[1970-01-01T00:00:00.000Z DEBUG t] \n");
}

class LogFile : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("log-file-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::remove_all(dir);
    mc::log::set_filter("marrowvane_test_log=info,warn");
  }
  void TearDown() override {
    mc::log::close_log_file();
    mc::log::set_filter("warn");
    fs::remove_all(dir);
  }
};

TEST_F(LogFile, PrivateFileRotatedOnceWithThisRunsFirstLines) {
  // The run before left its lines; this run's first lines (its start line, a warning while its
  // settings were made) belong to this run's fresh file, once, and not to the previous one.
  fs::create_directories(dir / "nested" / "cache");
  std::ofstream(dir / "nested" / "cache" / "marrowvane.log") << "the run before\n";
  auto path = mc::log::open_log_file(dir / "nested" / "cache");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "nested" / "cache" / "marrowvane.log");
  mc::log::info("marrowvane_test_log", "start line");
  mc::log::warn("marrowvane_test_log", "first-run warning");
  mc::log::start_fresh_log();
  mc::log::info("marrowvane_test_log", "after");

  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto prev = slurp(dir / "nested" / "cache" / "marrowvane.previous.log");
  const auto now = slurp(*path);
  EXPECT_EQ(prev, "the run before\n");
  EXPECT_EQ(now.find("INFO  marrowvane_test_log] start line\n"), 26u);
  EXPECT_EQ(now.find("start line"), now.rfind("start line"));
  EXPECT_NE(now.find("first-run warning"), std::string::npos);
  EXPECT_LT(now.find("first-run warning"), now.find("after"));
}

TEST_F(LogFile, LinesAnotherCopyWroteAfterOursStayWithTheOldFile) {
  auto path = mc::log::open_log_file(dir);
  ASSERT_TRUE(path);
  mc::log::info("marrowvane_test_log", "ours");
  std::ofstream(*path, std::ios::app) << "another copy's line\n";
  mc::log::start_fresh_log();
  const auto prev = slurp(dir / "marrowvane.previous.log");
  EXPECT_NE(prev.find("ours"), std::string::npos);
  EXPECT_NE(prev.find("another copy's line"), std::string::npos);
  EXPECT_NE(slurp(*path).find("ours"), std::string::npos);
}

TEST_F(LogFile, StopsAtTheLimitAndCountsAgainAfterRotation) {
  auto path = mc::log::open_log_file(dir);
  ASSERT_TRUE(path);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 25; ++i) mc::log::info("marrowvane_test_log", "{} {}", i, chunk);
  auto text = slurp(*path);
  EXPECT_EQ(mc::log::kStopLine.size(), 60u);
  EXPECT_LE(text.size(), mc::log::kLogFileLimit + mc::log::kStopLine.size());
  EXPECT_GT(text.size(), mc::log::kLogFileLimit - (1 << 20));
  EXPECT_TRUE(text.ends_with(std::string("x\n") + std::string(mc::log::kStopLine)));
  // The 20th record would have crossed the limit: the stop line stands in its place.
  EXPECT_EQ(text.find(" 19 x"), std::string::npos);
  EXPECT_NE(text.find(" 18 x"), std::string::npos);

  mc::log::start_fresh_log();
  mc::log::info("marrowvane_test_log", "fresh");
  EXPECT_NE(slurp(*path).find("fresh"), std::string::npos);
  EXPECT_TRUE(slurp(dir / "marrowvane.previous.log").ends_with(mc::log::kStopLine));
}

// A record that would take the file past the limit is not written: however long it is, the file
// ends at the limit with the stop line, and nothing after it is written.
TEST_F(LogFile, ARecordThatWouldCrossTheLimitStopsTheFileBeforeIt) {
  auto path = mc::log::open_log_file(dir);
  ASSERT_TRUE(path);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 15; ++i) mc::log::info("marrowvane_test_log", "{} {}", i, chunk);
  const size_t before = slurp(*path).size();
  // Small records still fit after a long one that did not.
  mc::log::info("marrowvane_test_log", "small before");
  mc::log::info("marrowvane_test_log", "long {}", std::string(8 << 20, 'y'));
  mc::log::info("marrowvane_test_log", "small after");
  const auto text = slurp(*path);
  EXPECT_LE(text.size(), mc::log::kLogFileLimit + mc::log::kStopLine.size());
  EXPECT_EQ(text.find("long yyy"), std::string::npos);
  EXPECT_EQ(text.find("small after"), std::string::npos);
  EXPECT_GT(text.size(), before);
  EXPECT_TRUE(text.ends_with("small before\n" + std::string(mc::log::kStopLine)));
}

TEST(ClipQuoted, CutsOnACharacterBoundaryAndSaysTheWholeSize) {
  struct Case {
    std::string in;
    size_t most;
    std::string out;
  };
  const Case cases[] = {
      {"0.1.12", 200, "0.1.12"},
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd… (5 bytes)"},
      // "é" is two bytes: the cut never splits it.
      {"abcéf", 4, "abc… (6 bytes)"},
      {"abcéf", 5, "abcé… (6 bytes)"},
      {"€€", 2, "… (6 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::log::clip_quoted(c.in, c.most), c.out) << c.in << " " << c.most;
  EXPECT_EQ(mc::log::clip_quoted(std::string(4'000'000, '7')), std::string(200, '7') + "… (4000000 bytes)");
}

// Held until this copy knows what it is: a second copy that ends leaves another copy's file as it
// was; the copy that runs starts its fresh file with what it held; a window of another copy's core
// appends only what it does as that window, a service command everything.
TEST_F(LogFile, AHeldFileIsTouchedOnlyOnceThisCopyKnowsWhatItIs) {
  fs::create_directories(dir);
  const fs::path file = dir / "marrowvane.log";
  const std::string running = "the running copy's lines\n";
  auto hold = [&] {
    std::ofstream(file, std::ios::trunc) << running;
    auto path = mc::log::hold_log_file(dir);
    EXPECT_EQ(path, file);
    mc::log::info("marrowvane_test_log", "held start line");
  };

  hold();
  EXPECT_EQ(slurp(file), running);
  mc::log::close_log_file();  // the second copy ends
  EXPECT_EQ(slurp(file), running);
  EXPECT_FALSE(fs::exists(dir / "marrowvane.previous.log"));

  for (bool with_held : {false, true}) {
    SCOPED_TRACE(with_held);
    hold();
    mc::log::append_log(with_held);
    mc::log::info("marrowvane_test_log", "later line");
    const auto text = slurp(file);
    EXPECT_TRUE(text.starts_with(running)) << text;
    EXPECT_EQ(text.find("held start line") != std::string::npos, with_held) << text;
    EXPECT_NE(text.find("later line"), std::string::npos) << text;
    if (with_held) EXPECT_LT(text.find("held start line"), text.find("later line"));
    mc::log::close_log_file();
  }

  hold();
  mc::log::start_fresh_log();
  mc::log::info("marrowvane_test_log", "after");
  EXPECT_EQ(slurp(dir / "marrowvane.previous.log"), running);
  const auto now = slurp(file);
  EXPECT_EQ(now.find("INFO  marrowvane_test_log] held start line\n"), 26u) << now;
  EXPECT_EQ(now.find("held start line"), now.rfind("held start line"));
  EXPECT_LT(now.find("held start line"), now.find("after"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, UnusableFolderMeansStandardErrorOnly) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(mc::log::open_log_file(dir / "file" / "cache"));
  mc::log::start_fresh_log();  // nothing to rotate
  mc::log::info("marrowvane_test_log", "still fine");
  EXPECT_FALSE(fs::exists(dir / "file" / "cache"));
}

}  // namespace
