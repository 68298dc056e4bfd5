/*
 * Tests the update download against a fake cloud whose archive server answers range requests with
 * 206 and a Content-Range header. Each test reshapes the server's reply through a hook, calls
 * download_update_now, then checks the returned final path, the partial file named by part_path,
 * and the Range headers the server recorded. Together they pin down several behaviours: resuming
 * from a kept partial file, refusing folders that cannot be made private, appending only replies
 * that start where the part ends, the exact error texts for misbehaving servers, the Content-Range
 * parser, and the cleanup of stale parts.
 */
#include "core/update/download.h"

#include <gtest/gtest.h>

#include "core/http/http.h"
#include "core/files.h"
#include "core/transfer/hash.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace mc = marrowvane_core;
namespace update = marrowvane_core::update;
namespace fs = std::filesystem;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;

namespace {

// An archive server: honours "Range: bytes=N-" with 206 unless told otherwise, and lets a test
// change each answer.
struct ArchiveServer {
  // The intercept installed in the constructor answers every request the client sends through this
  // fake cloud.
  FakeCloud cloud;
  // Built once in the constructor; artifact() hashes it, so every test's expected digest and size
  // come from this string.
  std::string archive;
  // Runs after the default reply is built, so a test can override the status, body, headers or cut
  // point; null leaves the default reply.
  std::function<void(const FakeRequest&, FakeReply&)> shape;
  // Each request appends its Range header, or an empty string when it had none, so tests can count
  // requests and see where each one resumed.
  std::vector<std::string> ranges;
  ArchiveServer() {
    // Fills a deterministic 100,000-byte body whose bytes vary, so content comparisons catch a
    // shifted or doubled piece.
    for (int i = 0; i < 100'000; ++i) archive.push_back(static_cast<char>(i * 7 % 251));
    cloud.intercept = [this](const FakeRequest& r) -> std::optional<FakeReply> {
      FakeReply reply;
      reply.body = archive;
      auto range = r.headers.find("range");
      ranges.push_back(range == r.headers.end() ? "" : range->second);
      if (range != r.headers.end()) {
        // substr(6) skips the "bytes=" prefix; for "bytes=40000-" stoul reads 40000 and stops at
        // the dash.
        size_t from = std::stoul(range->second.substr(6));
        reply.status = 206;
        // min clamps an offset past the end to an empty body instead of letting substr throw.
        reply.body = archive.substr(std::min(from, archive.size()));
        // For from=40000 this gives "bytes 40000-99999/100000", the header the downloader parses
        // to decide whether to append.
        reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, archive.size() - 1, archive.size()));
      }
      if (shape) shape(r, reply);
      return reply;
    };
  }
  // The URL, hex digest and size a manifest would name for this archive; it returns a copy, so
  // tests may edit what they get.
  update::Artifact artifact() const {
    return {cloud.base() + "/u.zip", mc::transfer::hash_bytes(archive), archive.size()};
  }
};

}  // namespace

// The first call fails with only 40,000 bytes received. The second call, with the hook cleared,
// must resume, verify, rename the result to the final name and delete the part.
TEST(UpdateDownload, ACutDownloadResumesFromItsPartialFile) {
  ArchiveServer server;
  marrowvane_test::TempDir dir;
  const auto folder = dir.path() / "Marrowvane-update";
  auto artifact = server.artifact();
  // Every reply is cut after 40,000 bytes, so the first call cannot complete.
  server.shape = [](const FakeRequest&, FakeReply& reply) { reply.cut_after = 40'000; };
  auto client = server.cloud.client();
  auto cut = update::download_update_now(*client, artifact, folder);
  ASSERT_FALSE(cut);
  const auto part = update::part_path(folder, update::kArchiveName, artifact);
  EXPECT_EQ(fs::file_size(part), 40'000u) << "the pieces received are kept";
  server.shape = nullptr;
  auto done = update::download_update_now(*client, artifact, folder);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(*done, folder / "Marrowvane-Update.zip");
  EXPECT_EQ(*mc::files::read(*done), server.archive);
  // Exactly two requests: the first without a Range header, the second resuming at the part's
  // size.
  EXPECT_EQ(server.ranges, (std::vector<std::string>{"", "bytes=40000-"}));
  EXPECT_FALSE(fs::exists(part));
}

// The archive goes only into a folder of this account's alone: an open one is closed first, and
// a link planted in the folder's place is refused before anything is fetched or written.
TEST(UpdateDownload, OnlyAPrivateFolderTakesTheArchive) {
  ArchiveServer server;
  marrowvane_test::TempDir dir;
  auto client = server.cloud.client();
  const auto open = dir.path() / "open";
  fs::create_directory(open);
  // 0777 opens the folder to everyone; a successful download must leave it owner-only.
  fs::permissions(open, fs::perms(0777));
  ASSERT_TRUE(update::download_update_now(*client, server.artifact(), open));
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const auto planted = dir.path() / "planted";
  // A directory symlink stands where the folder should be. It must be refused before any request,
  // so both the recorded ranges and the link's target stay empty.
  fs::create_directory_symlink(elsewhere, planted);
  // Cleared so the emptiness check below counts only the refused call.
  server.ranges.clear();
  auto refused = update::download_update_now(*client, server.artifact(), planted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with(fmt::format("the update folder {} cannot be made private", planted.string())))
      << refused.error().chain();
  EXPECT_TRUE(server.ranges.empty()) << "nothing was asked for";
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(UpdateDownload, OnlyAReplyStartingWhereThePartEndsIsAppended) {
  ArchiveServer server;
  marrowvane_test::TempDir dir;
  auto artifact = server.artifact();
  // Upper-casing the digest checks that part_path takes its first 16 characters as the tag without
  // folding case.
  for (auto& c : artifact.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto part = update::part_path(dir.path(), update::kArchiveName, artifact);
  EXPECT_EQ(part.filename().string(), fmt::format("Marrowvane-Update.zip.{}.part", artifact.sha256.substr(0, 16)))
      << "the tag keeps the capitals";
  // From " 1x-2G3" only the hex digits 1, 2 and 3 survive, giving the tag "123".
  EXPECT_EQ(update::part_path(dir.path(), "a.zip", {"", " 1x-2G3", 0}).filename(), "a.zip.123.part")
      << "what is not a hexadecimal digit is skipped";
  auto client = server.cloud.client();
  const auto whole = server.archive;
  // A server ignoring the range answers 200 with everything: one full download, not doubled.
  ASSERT_TRUE(mc::files::write_atomic(part, whole.substr(0, 1000)));
  // A 200 with the full body and no Content-Range: the kept 1000 bytes must be dropped, not
  // prepended, so the result equals the archive.
  server.shape = [&](const FakeRequest&, FakeReply& reply) {
    reply.status = 200;
    reply.headers.clear();
    reply.body = whole;
  };
  auto r = update::download_update_now(*client, artifact, dir.path());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*mc::files::read(*r), whole) << "an earlier final file is replaced";
  // A 206 from another offset is written from the start, and the check decides.
  ASSERT_TRUE(mc::files::write_atomic(part, whole.substr(0, 1000)));
  // Content-Range starts at 500 while the part holds 1000 bytes. The reply is written from
  // scratch, giving 99,500 bytes that fail the size check, and the part is removed.
  server.shape = [&](const FakeRequest&, FakeReply& reply) {
    reply.headers = {{"Content-Range", fmt::format("bytes 500-{}/{}", whole.size() - 1, whole.size())}};
    reply.body = whole.substr(500);
  };
  auto wrong = update::download_update_now(*client, artifact, dir.path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), fmt::format("the download does not match the manifest: it is {} bytes, not {}",
                                                 whole.size() - 500, whole.size()));
  EXPECT_FALSE(fs::exists(part));
  // A partial file one byte longer than the archive is not resumed.
  ASSERT_TRUE(mc::files::write_atomic(part, whole + "x"));
  server.ranges.clear();
  server.shape = nullptr;
  ASSERT_TRUE(update::download_update_now(*client, artifact, dir.path()));
  EXPECT_EQ(server.ranges, std::vector<std::string>{""});
  // Complete and right already: no request at all.
  ASSERT_TRUE(mc::files::write_atomic(part, whole));
  server.ranges.clear();
  ASSERT_TRUE(update::download_update_now(*client, artifact, dir.path()));
  EXPECT_TRUE(server.ranges.empty());
}

TEST(UpdateDownload, LyingAndEndlessServersEndInTheirTexts) {
  ArchiveServer server;
  marrowvane_test::TempDir dir;
  auto artifact = server.artifact();
  // A 30-second client limit, so the endless case must end on the size cap and its text, not on
  // the clock.
  auto client = server.cloud.client(std::chrono::seconds(30));
  const auto part = update::part_path(dir.path(), update::kArchiveName, artifact);
  struct Case {
    const char* what;
    std::function<void(FakeReply&)> shape;
    std::string text;
    // Whether the partial file must survive this failure.
    bool part_left;
  } cases[] = {
      {"one byte more", [&](FakeReply& r) { r.body += "x"; },
       fmt::format("the download is longer than the {} bytes the manifest names", artifact.size), false},
      {"endless", [](FakeReply& r) {
         // No length is announced, and 64 KiB pieces are sent until send returns false. The
         // download must stop once it passes artifact.size.
         r.no_length = true;
         r.stream = [](const auto& send) {
           std::string piece(65536, 'z');
           while (send(piece)) {
           }
         };
       },
       fmt::format("the download is longer than the {} bytes the manifest names", artifact.size), false},
      {"wrong digest", [](FakeReply& r) { r.body[10] ^= 1; },
       "the download does not match the manifest: its SHA-256 is ", false},
      {"short", [](FakeReply& r) { r.body.resize(10); },
       fmt::format("the download does not match the manifest: it is 10 bytes, not {}", artifact.size), false},
      {"refused", [](FakeReply& r) { r.status = 503; }, artifact.url + " answered 503 Service Unavailable", false},
      {"announced more than sent", [](FakeReply& r) {
         // Announces ten bytes more than it sends, so the transfer ends short. The empty text
         // accepts any message, and the part is kept for a later resume.
         r.announced = r.body.size() + 10;
         r.cut_after = r.body.size();
       }, "", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without a part, so one case's leftover cannot change the next.
    fs::remove(part, ec);
    // Captures c by reference; it is used only within this iteration's call.
    server.shape = [&](const FakeRequest&, FakeReply& r) { c.shape(r); };
    auto got = update::download_update_now(*client, artifact, dir.path());
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message().starts_with(c.text)) << c.what << ": " << got.error().chain();
    EXPECT_EQ(fs::exists(part), c.part_left) << c.what;
  }
  // A server that stalls is given up at the time limit, and what came is kept. The limit counts
  // from the request's start, so the stalled request rides on a connection a whole download left
  // open: a loaded machine's TLS set-up cannot use the time up before the first bytes.
  fs::remove(part);
  server.shape = nullptr;
  // A full, clean download first, which leaves the client's connection open for the stalled
  // request that follows.
  ASSERT_TRUE(update::download_update_now(*client, artifact, dir.path()));
  ASSERT_FALSE(fs::exists(part));
  // Sends 100 bytes, then sleeps 6 s, longer than the 3000 ms limit passed below.
  server.shape = [](const FakeRequest&, FakeReply& r) {
    r.cut_after = 100;
    r.stream = [](const auto&) { std::this_thread::sleep_for(std::chrono::seconds(6)); };
  };
  auto stalled = update::download_update_now(*client, artifact, dir.path(), std::chrono::milliseconds(3000));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), mc::ErrorKind::TimedOut) << stalled.error().chain();
  // The 100 bytes received before the timeout stay in the part.
  EXPECT_EQ(fs::file_size(part), 100u);
}

TEST(UpdateDownload, RangeStartAndTheByteCheck) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // The start is the number after "bytes " and before the dash; here 100.
  EXPECT_EQ(update::range_start(H{{"content-range", "bytes 100-199/200"}}), 100u);
  // Surrounding whitespace, a leading plus, a space before the dash and an unknown total "*" are
  // all accepted.
  EXPECT_EQ(update::range_start(H{{"Content-Range", " bytes +7 -9/*\t"}}), 7u);
  // With two Content-Range headers, the first one wins.
  EXPECT_EQ(update::range_start(H{{"content-range", "bytes 1-2/3"}, {"content-range", "bytes 5-6/7"}}), 1u);
  // Rejected, in order: no start, another unit, a start of 2^64 that overflows 64 bits, no dash, a
  // non-digit start, and a trailing control byte.
  for (const char* bad : {"bytes -5/10", "items 1-2/3", "bytes 18446744073709551616-1/2", "bytes 1", "bytes x-1/2",
                          "bytes 1-2/3\x7f"})
    EXPECT_EQ(update::range_start(H{{"content-range", bad}}), std::nullopt) << bad;
  EXPECT_EQ(update::range_start(H{}), std::nullopt);
  update::Artifact a{"", mc::transfer::hash_bytes(std::string_view("abc")), 3};
  EXPECT_TRUE(update::check_bytes("abc", a));
  // check_bytes tests the size before the digest, and each message names the actual value found.
  EXPECT_EQ(update::check_bytes("abcd", a).error().message(), "it is 4 bytes, not 3");
  EXPECT_EQ(update::check_bytes("abd", a).error().message(), "its SHA-256 is " + mc::transfer::hash_bytes(std::string_view("abd")));
}

// forget_other_parts removes only "<archive name>.<tag>.part" files other than the one passed in;
// other prefixes, other suffixes and the final archive stay.
TEST(UpdateDownload, OnlyStalePartsOfThisArchiveNameGo) {
  marrowvane_test::TempDir dir;
  for (const char* name : {"Marrowvane-Update.zip.1111.part", "Marrowvane-Update.zip.keep.part", "Other.zip.1.part",
                           "Marrowvane-Update.zip.2222", "Marrowvane-Update.zip"})
    ASSERT_TRUE(mc::files::write_atomic(dir.path() / name, "x"));
  update::forget_other_parts(dir.path(), update::kArchiveName, dir.path() / "Marrowvane-Update.zip.keep.part");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Marrowvane-Update.zip.keep.part", "Other.zip.1.part",
                                         "Marrowvane-Update.zip.2222", "Marrowvane-Update.zip"}));
}
