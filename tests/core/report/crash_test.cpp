#include "core/crash/crash.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "core/files.h"
#include "core/threads.h"
#include "support/temp_dir.h"
#include "support/unzip.h"

namespace {

namespace crash = marrowvane_core::crash;
namespace panic = marrowvane_core::panic;
namespace fs = std::filesystem;
using crash::Crash;

Crash record(uint64_t at, std::string message = "boom", std::optional<std::string> location = std::nullopt) {
  return Crash::make(at, "0.1.13", "Linux (x86_64)", "main", location, message, "0: frame\n");
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CrashRecord, LimitsAndRedactionApplyWhenBuilt) {
  Crash c = Crash::make(5, std::string(40, 'v'), std::string(70, 'o'), "worker", std::string("/home/anna/src/a.cpp:3:4"),
                        std::string(3000, 'm') , std::string(20000, 'b'));
  EXPECT_EQ(c.version.size(), 32u);
  EXPECT_EQ(c.os.size(), 64u);
  EXPECT_EQ(c.message.size(), 2000u);
  EXPECT_EQ(c.backtrace.size(), 16384u);
  EXPECT_EQ(*c.location, "~/src/a.cpp:3:4");
  // A multi-byte character across the cut moves the cut back to its start.
  Crash wide = Crash::make(0, "v", "o", "t", std::nullopt, "m", std::string(16383, 'b') + "\xc3\xa9");
  EXPECT_EQ(wide.backtrace.size(), 16383u);
  EXPECT_EQ(Crash::make(0, "v", "o", "t", std::nullopt, "a\r\nb\n", "").message, "a\nb");
}

TEST(CrashRecord, HeadlinesAndWords) {
  EXPECT_EQ(record(1, "first\r\nsecond").headline(), "thread 'main' panicked: first");
  EXPECT_EQ(record(1, "x", "a.cpp:1:2").headline(), "thread 'main' panicked at a.cpp:1:2: x");
  EXPECT_EQ(crash::words({}), "[crash]");
  EXPECT_EQ(crash::words({record(1)}), "[crash] thread 'main' panicked: boom");
  EXPECT_EQ(crash::words({record(1), record(2), record(3)}), "[crash] thread 'main' panicked: boom (and 2 more)");
}

TEST(CrashRecord, FileFormRoundTripsAndRefusesBadFiles) {
  Crash c = record(42, "m", "f:1:1");
  std::string text = c.to_json();
  EXPECT_EQ(text.substr(0, 15), "{\n  \"at_ms\": 42");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Crash::parse(text), c);
  EXPECT_TRUE(Crash::parse(R"({"at_ms":1,"version":"v","os":"o","thread":"t","message":"m","extra":3})"));
  EXPECT_FALSE(Crash::parse(R"({"at_ms":1,"version":"v","os":"o","thread":"t"})"));
  EXPECT_FALSE(Crash::parse(R"({"at_ms":1,"at_ms":2,"version":"v","os":"o","thread":"t","message":"m"})"));
  EXPECT_FALSE(Crash::parse(R"({"at_ms":-1,"version":"v","os":"o","thread":"t","message":"m"})"));
}

TEST(CrashFolder, AtMostFiveWaitAndOddFilesAreIgnoredThenCleared) {
  marrowvane_test::TempDir dir;
  const fs::path folder = dir.path() / "crashes";
  put(folder / "broken.json", "{");
  put(folder / "left.json.part", "{}");
  put(folder / ".json", "{}");
  put(folder / "notes.txt", "x");
  for (uint64_t at : {5, 3, 4, 1}) ASSERT_TRUE(crash::write(dir.path(), record(at)));
  auto waiting = crash::pending(dir.path());
  ASSERT_EQ(waiting.size(), 4u);
  EXPECT_EQ(waiting.front().second.at_ms, 1u);
  ASSERT_TRUE(crash::write(dir.path(), record(9)));
  auto refused = crash::write(dir.path(), record(10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enough crashes are already waiting");
  crash::clear(dir.path());
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(CrashFolder, TwoRecordsOfOneMillisecondAreBothKept) {
  marrowvane_test::TempDir dir;
  auto a = crash::write(dir.path(), record(7, "a"));
  auto b = crash::write(dir.path(), record(7, "b"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(b->filename().string(), fmt::format("7-{}-2.json", ::getpid()));
  EXPECT_EQ(crash::pending(dir.path()).size(), 2u);
}

TEST(CrashNotes, ANoteReadsAsARedactedRecord) {
  std::string text = crash::note_text(SIGSEGV, 77, "worker", "0.1.13", "Linux (x86_64)", "/home/anna/bin/x(+0x1)\n");
  EXPECT_EQ(text.substr(0, 26), "fatal signal SIGSEGV (11)\n");
  auto c = crash::read_note(text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at_ms, 77u);
  EXPECT_EQ(c->message, "fatal signal SIGSEGV (11)");
  EXPECT_EQ(c->thread, "worker");
  EXPECT_EQ(c->backtrace, "~/bin/x(+0x1)");
  EXPECT_FALSE(crash::read_note("fatal signal SIGSEGV (11)\nat_ms x\n"));
  EXPECT_FALSE(crash::read_note("hello"));
}

TEST(CrashZip, HoldsTheSummaryAndEachRecord) {
  auto bytes = crash::zip({record(1, "old"), record(2, "new")}, 0);
  ASSERT_TRUE(bytes);
  auto z = marrowvane_test::unzip(*bytes);
  EXPECT_EQ(z.names, (std::vector<std::string>{"report.txt", "crashes/1.json", "crashes/2.json"}));
  EXPECT_EQ(z.text["report.txt"],
            "Crash report, sent by itself because Send crash reports is on.\n\n"
            "1 0.1.13 on Linux (x86_64): thread 'main' panicked: old\n"
            "2 0.1.13 on Linux (x86_64): thread 'main' panicked: new\n");
  EXPECT_EQ(crash::Crash::parse(z.text["crashes/1.json"])->message, "old");
}

TEST(PanicChain, LaterHooksRunFirstAndReachTheEarlierOnes) {
  std::vector<std::string> order;
  auto before = panic::take_hook();
  panic::set_hook([&](const panic::Info& i) { order.push_back("first:" + i.message); });
  auto first = panic::take_hook();
  panic::set_hook([&, first](const panic::Info& i) {
    order.push_back("second:" + i.thread);
    first(i);
  });
  marrowvane_core::threads::spawn("worker-7", [] { panic::raise({panic::thread_name(), "x", std::nullopt}); }).join();
  panic::set_hook(before);
  EXPECT_EQ(order, (std::vector<std::string>{"second:worker-7", "first:x"}));
}

}  // namespace
