#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>

#include "core/transfer/elsewhere.h"
#include "core/transfer/writer.h"
#include "transfer_support.h"

namespace transfer_test {
namespace {

namespace writer = mt::writer;

// Collects the writer's reports.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<writer::Written> got;

  std::function<void(writer::Written)> callback() {
    return [this](writer::Written w) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(w));
      cv.notify_all();
    };
  }
  bool wait(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// The writer carries out jobs in order: a finished file `marker` after the others tells that
// everything before it was done.
void write_marker(writer::Writer& w, const fs::path& dir, uint64_t key) {
  const fs::path p = dir / ("marker" + std::to_string(key));
  std::ofstream(p).close();
  w.send(writer::Job::Start{p, key});
  w.send(writer::Job::Finish{"peer", 0, 0, file_item("m", {}), key});
}

const std::string& failure_of(const writer::Written& w) {
  return std::get<mt::Outcome::Failed>(w.outcome.value).reason;
}

class WriterTest : public ::testing::Test {
 protected:
  fs::path make(const std::string& name) {
    fs::path p = dir.path() / name;
    std::ofstream(p).close();
    return p;
  }
  void chunks(writer::Writer& w, uint64_t key, const std::vector<uint8_t>& data, size_t from = 0) {
    for (size_t at = from * 65'536; at < data.size(); at += 65'536) {
      const size_t end = std::min(data.size(), at + 65'536);
      w.send(writer::Job::Chunk{"peer", 1, 0, std::vector<uint8_t>(data.begin() + at, data.begin() + end), key, at, {}});
    }
  }
  TempDir dir;
  Reports reports;
};

TEST_F(WriterTest, WritesChecksAndMarksFiles) {
  writer::Writer w(reports.callback());
  const auto data = bytes_of(3 * 65'536 + 17);
  const fs::path good = make("good.part"), empty = make("empty.part"), short_ = make("short.part"),
                 wrong = make("wrong.part");
  w.send(writer::Job::Start{good, 1});
  w.send(writer::Job::Start{empty, 2});
  w.send(writer::Job::Start{short_, 3});
  w.send(writer::Job::Start{wrong, 4});
  chunks(w, 1, data);
  chunks(w, 3, std::vector<uint8_t>(data.begin(), data.end() - 65'536));
  chunks(w, 4, bytes_of(data.size(), 99));
  w.send(writer::Job::Finish{"peer", 1, 0, file_item("good", data), 1});
  w.send(writer::Job::Finish{"peer", 1, 1, file_item("empty", {}), 2});
  w.send(writer::Job::Finish{"peer", 1, 2, file_item("short", data), 3});
  w.send(writer::Job::Finish{"peer", 1, 3, file_item("wrong", data), 4});
  ASSERT_TRUE(reports.wait(4));
  ASSERT_EQ(reports.got.size(), 4u);
  for (const auto& r : reports.got) EXPECT_TRUE(r.finished);
  ASSERT_TRUE(std::holds_alternative<mt::Outcome::Saved>(reports.got[0].outcome.value));
  EXPECT_EQ(read_all(good), std::string(data.begin(), data.end()));
  ASSERT_TRUE(std::holds_alternative<mt::Outcome::Saved>(reports.got[1].outcome.value));
  EXPECT_EQ(failure_of(reports.got[2]), fmt::format("got {} bytes, expected {}", data.size() - 65'536, data.size()));
  EXPECT_FALSE(fs::exists(short_));
  EXPECT_EQ(failure_of(reports.got[3]), "content does not match the hash it was offered under");
  EXPECT_FALSE(std::get<mt::Outcome::Failed>(reports.got[3].outcome.value).local);
  EXPECT_FALSE(fs::exists(wrong));
  // The mark, where the volume takes user attributes.
  char value[64] = {};
  const ssize_t n = ::lgetxattr(good.c_str(), mt::elsewhere::kAttribute, value, sizeof value);
  if (n > 0) {
    EXPECT_TRUE(std::string(value, n).starts_with("0081;")) << value;
    const ssize_t m = ::lgetxattr(good.c_str(), mt::elsewhere::kPublisherAttribute, value, sizeof value);
    EXPECT_EQ(std::string(value, std::max<ssize_t>(m, 0)), "Marrowvane");
  }
  EXPECT_EQ(w.open_files(), 0u);
}

TEST(TransferElsewhere, MarkValueIsSecondsInHexPadded) {
  EXPECT_EQ(mt::elsewhere::mark_value(0), "0081;00000000;Marrowvane;");
  EXPECT_EQ(mt::elsewhere::mark_value(1'700'000'000'999), "0081;6553f100;Marrowvane;");
}

TEST_F(WriterTest, SeventeenFilesAtOnceAndCloseThenReopen) {
  writer::Writer w(reports.callback());
  std::vector<std::vector<uint8_t>> contents;
  for (uint64_t key = 0; key < 17; ++key) {
    contents.push_back(bytes_of(2 * 65'536, static_cast<uint8_t>(key)));
    w.send(writer::Job::Start{make(std::to_string(key)), key});
  }
  // First halves of all, so that all are open at once, the 17th past the limit.
  for (uint64_t key = 0; key < 17; ++key)
    w.send(writer::Job::Chunk{"peer", 1, 0, std::vector<uint8_t>(contents[key].begin(), contents[key].begin() + 65'536),
                              key, 0, {}});
  // The first file is closed as if its peer went, then carries on.
  w.send(writer::Job::Close{0});
  for (uint64_t key = 0; key < 17; ++key) {
    w.send(writer::Job::Chunk{"peer", 1, 0, std::vector<uint8_t>(contents[key].begin() + 65'536, contents[key].end()),
                              key, 65'536, {}});
    w.send(writer::Job::Finish{"peer", 1, static_cast<uint16_t>(key), file_item("f", contents[key]), key});
  }
  ASSERT_TRUE(reports.wait(17));
  for (uint64_t key = 0; key < 17; ++key) {
    ASSERT_TRUE(std::holds_alternative<mt::Outcome::Saved>(reports.got[key].outcome.value)) << key;
    EXPECT_EQ(read_all(dir.path() / std::to_string(key)), std::string(contents[key].begin(), contents[key].end()));
  }
  EXPECT_EQ(w.open_files(), 0u);
}

TEST_F(WriterTest, AWriteFailureIsReportedOnceAndLaterJobsOfItAreDropped) {
  writer::Writer w(reports.callback());
  // A folder where the partial file should be: it cannot be opened for writing.
  const fs::path blocked = dir.path() / "blocked.part";
  fs::create_directory(blocked);
  mc::async::Semaphore budget(10);
  auto permit = budget.try_acquire(4);
  ASSERT_TRUE(permit);
  w.send(writer::Job::Start{blocked, 1});
  w.send(writer::Job::Chunk{"peer", 5, 2, bytes_of(10), 1, 0, std::move(*permit)});
  w.send(writer::Job::Chunk{"peer", 5, 2, bytes_of(10), 1, 10, {}});
  w.send(writer::Job::Finish{"peer", 5, 2, file_item("b", bytes_of(20)), 1});
  // A chunk and a finish for a key nobody started, and a discard of a file without a slot.
  auto orphan_permit = budget.try_acquire(3);
  w.send(writer::Job::Chunk{"peer", 5, 3, bytes_of(10), 77, 0, std::move(*orphan_permit)});
  w.send(writer::Job::Finish{"peer", 5, 3, file_item("o", bytes_of(10)), 77});
  const fs::path stray = make("stray.part");
  w.send(writer::Job::Discard{stray, 78});
  write_marker(w, dir.path(), 100);
  ASSERT_TRUE(reports.wait(2));
  ASSERT_EQ(reports.got.size(), 2u);
  EXPECT_FALSE(reports.got[0].finished);
  EXPECT_EQ(reports.got[0].seq, 5u);
  EXPECT_EQ(reports.got[0].item, 2);
  EXPECT_TRUE(failure_of(reports.got[0]).starts_with("it could not be saved here: ")) << failure_of(reports.got[0]);
  EXPECT_TRUE(std::get<mt::Outcome::Failed>(reports.got[0].outcome.value).local);
  EXPECT_EQ(reports.got[1].key, 100u);
  EXPECT_EQ(budget.available(), 10u);  // both permits went back
  EXPECT_FALSE(fs::exists(stray));
}

// Holds the writer thread in its first report until released, so that the jobs sent meanwhile
// wait in its queue together, as they do when chunks arrive faster than the disk takes them.
struct HeldReports : Reports {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::function<void(writer::Written)> callback() {
    return [this, inner = Reports::callback()](writer::Written w) {
      released.wait();
      inner(std::move(w));
    };
  }
};

TEST_F(WriterTest, ChunksWaitingTogetherLandWhereEachBelongs) {
  HeldReports held;
  writer::Writer w(held.callback());
  write_marker(w, dir.path(), 100);
  // Twenty chunks and a bit of one file, the second file's chunks and an empty file between
  // them: runs of one file's chunks are cut at the other files and at the run's length.
  const auto first = bytes_of(20 * 65'536 + 100, 1), second = bytes_of(2 * 65'536, 2);
  const fs::path a = make("a.part"), b = make("b.part"), empty = make("empty.part");
  w.send(writer::Job::Start{a, 1});
  w.send(writer::Job::Start{b, 2});
  w.send(writer::Job::Start{empty, 3});
  mc::async::Semaphore budget(25);
  auto chunk = [&](uint64_t key, const std::vector<uint8_t>& data, size_t n) {
    const size_t at = n * 65'536, end = std::min(data.size(), at + 65'536);
    w.send(writer::Job::Chunk{"peer", 1, 0, std::vector<uint8_t>(data.begin() + at, data.begin() + end), key, at,
                              std::move(*budget.try_acquire(1))});
  };
  for (size_t n = 0; n < 18; ++n) chunk(1, first, n);
  chunk(2, second, 0);
  chunk(3, {}, 0);
  for (size_t n = 18; n < 21; ++n) chunk(1, first, n);
  chunk(2, second, 1);
  w.send(writer::Job::Finish{"peer", 1, 0, file_item("a", first), 1});
  w.send(writer::Job::Finish{"peer", 1, 1, file_item("b", second), 2});
  w.send(writer::Job::Finish{"peer", 1, 2, file_item("empty", {}), 3});
  held.release.set_value();
  ASSERT_TRUE(held.wait(4));
  for (size_t n = 1; n < 4; ++n)
    ASSERT_TRUE(std::holds_alternative<mt::Outcome::Saved>(held.got[n].outcome.value)) << n;
  EXPECT_EQ(read_all(a), std::string(first.begin(), first.end()));
  EXPECT_EQ(read_all(b), std::string(second.begin(), second.end()));
  EXPECT_EQ(read_all(empty), "");
  EXPECT_EQ(budget.available(), 25u);
}

// A file that outgrows what the system lets this process write fails part of the way through
// chunks written together: one report, the file gone, later chunks dropped and their permits
// back. In a child process, since the size limit holds for the whole process.
TEST_F(WriterTest, AFileCutOffInTheMiddleOfChunksWrittenTogetherFailsOnce) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const fs::path part = make("big.part");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{3 * 65'536 + 100, 3 * 65'536 + 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    HeldReports held;
    writer::Writer w(held.callback());
    write_marker(w, dir.path(), 100);
    const auto data = bytes_of(6 * 65'536);
    mc::async::Semaphore budget(6);
    w.send(writer::Job::Start{part, 1});
    for (size_t n = 0; n < 6; ++n)
      w.send(writer::Job::Chunk{"peer", 1, 0, std::vector<uint8_t>(data.begin() + n * 65'536, data.begin() + (n + 1) * 65'536),
                                1, n * 65'536, std::move(*budget.try_acquire(1))});
    w.send(writer::Job::Chunk{"peer", 1, 0, bytes_of(10), 1, 6 * 65'536, {}});
    w.send(writer::Job::Finish{"peer", 1, 0, file_item("big", data), 1});
    write_marker(w, dir.path(), 101);
    held.release.set_value();
    std::string seen = held.wait(3) ? "" : "no third report; ";
    for (size_t n = 1; n < held.got.size(); ++n) {
      const auto* failed = std::get_if<mt::Outcome::Failed>(&held.got[n].outcome.value);
      seen += fmt::format("key {} {}; ", held.got[n].key, failed ? failed->reason : "saved");
    }
    seen += fmt::format("file there: {}; permits back: {}", fs::exists(part), budget.available());
    (void)!::write(pipe_ends[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string seen;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_ends[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(seen, "key 1 it could not be saved here: File too large; key 101 saved; file there: false; permits back: 6");
}

TEST_F(WriterTest, AGoneThreadIsReplacedAndItsJobsAreLost) {
  writer::Writer w(reports.callback());
  const fs::path lost = make("lost.part");
  w.send(writer::Job::Start{lost, 1});
  write_marker(w, dir.path(), 2);
  ASSERT_TRUE(reports.wait(1));
  w.end_thread_for_testing();
  // The old thread's slot is gone with it: this finish finds nothing and reports nothing.
  w.send(writer::Job::Finish{"peer", 1, 0, file_item("lost", {}), 1});
  write_marker(w, dir.path(), 3);
  ASSERT_TRUE(reports.wait(2));
  ASSERT_EQ(reports.got.size(), 2u);
  EXPECT_EQ(reports.got[1].key, 3u);
}

}  // namespace
}  // namespace transfer_test
