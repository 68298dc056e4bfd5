#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <fstream>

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
