/*
 * Tests the transfer pieces. These are SHA-256 hashing of bytes and files, large files included,
 * the chunk count of a length, and an outgoing clipboard offer that opens only its own items. The
 * rest are ChunkReader reading 65,536-byte chunks from memory or a file, numbered partial-file
 * names and clearing them, and the free space of a folder not made yet. Chunk n covers bytes from
 * n × 65,536 up to the next chunk or the end of the item, and the last chunk can be short.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/hex.h"
#include "core/transfer/chunks.h"
#include "core/transfer/hash.h"
#include "core/transfer/space.h"
#include "transfer_support.h"

namespace transfer_test {
namespace {

TEST(TransferHash, KnownDigestsAndIncrementalAgree) {
  // These are fixed expected digests for the empty input and for "abc".
  EXPECT_EQ(mt::hash_bytes(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mt::hash_bytes(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto data = bytes_of(200'000);
  mt::Sha256 h;
  // Uneven pieces, crossing block boundaries.
  for (size_t at = 0; at < data.size();) {
    // Piece sizes 1 + at % 977 run from 1 to 977 bytes, so pieces start and end at varied offsets
    // across SHA-256's 64-byte blocks.
    const size_t n = std::min<size_t>(data.size() - at, 1 + at % 977);
    h.update(std::span(data.data() + at, n));
    at += n;
  }
  EXPECT_EQ(marrowvane_core::hex::lower(h.finish()), mt::hash_bytes(data));
  // A finished hash starts afresh.
  h.update(std::string_view("abc"));
  EXPECT_EQ(marrowvane_core::hex::lower(h.finish()), mt::hash_bytes(std::string_view("abc")));
}

TEST(TransferHash, HashFileGivesSizeAndHashOrTheSystemError) {
  TempDir dir;
  // The length crosses three 65,536-byte boundaries and then ends with 5 more bytes.
  const auto data = bytes_of(3 * 65'536 + 5);
  std::ofstream(dir.path() / "f", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  auto h = mt::hash_file(dir.path() / "f");
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_EQ(h->size, data.size());
  EXPECT_EQ(h->hash, mt::hash_bytes(data));
  EXPECT_FALSE(mt::hash_file(dir.path() / "missing"));
  // A missing path and a folder both fail.
  EXPECT_FALSE(mt::hash_file(dir.path()));  // reading a folder fails
}

// Large files are read on a helper thread while hashed: every piece must be hashed once, in
// order, with the last one short, and files that end on a piece's boundary must end cleanly.
TEST(TransferHash, LargeFilesHashAsTheirBytes) {
  TempDir dir;
  // The first length is a whole number of mebibytes; the second adds 12,345 bytes, so its last
  // piece is short.
  for (const size_t len : {size_t{16} << 20, (size_t{17} << 20) + 12'345}) {
    // No piece repeats another, so one hashed twice or out of order changes the hash.
    std::vector<uint8_t> data(len);
    // Seeding with the length gives the same bytes on every run for each length.
    std::mt19937 rng(static_cast<uint32_t>(len));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::ofstream(dir.path() / "big", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    auto h = mt::hash_file(dir.path() / "big");
    ASSERT_TRUE(h) << h.error().chain();
    EXPECT_EQ(h->size, len);
    EXPECT_EQ(h->hash, mt::hash_bytes(data)) << len;
  }
}

TEST(TransferChunks, ChunkCountTable) {
  struct Case {
    uint64_t len;
    uint32_t count;
  } cases[] = {{0, 1},           {1, 1},          {65'536, 1},         {65'537, 2}, {131'072, 2},
               {131'073, 3},     {(uint64_t{1} << 32) * 65'536 - 1, 4'294'967'295u},
               {UINT64_MAX, 4'294'967'295u}};
  // Length 0 still counts as one chunk; 65,536 is one chunk and 65,537 is two. Both of the largest
  // lengths stop at 4,294,967,295: (2^32 × 65,536 − 1) bytes would need 2^32 chunks by division,
  // one more than fits, and UINT64_MAX needs far more.
  for (const auto& c : cases) EXPECT_EQ(mt::chunk_count(c.len), c.count) << c.len;
}

TEST(TransferChunks, OpeningFindsOnlyItsOwnOfferAndItems) {
  auto data = std::make_shared<const std::vector<uint8_t>>(bytes_of(10));
  mt::OutgoingClipboard offer{{{mt::Bytes(data), text_item(*data)}}, 42};
  EXPECT_EQ(offer.manifest(), std::vector{text_item(*data)});
  // The offer has sequence 42 and one item, so a wrong sequence or the index 1 opens nothing.
  EXPECT_FALSE(offer.opening(41, 0));
  EXPECT_FALSE(offer.opening(42, 1));
  auto opening = offer.opening(42, 0);
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->index, 0);
  // Both hold the same shared vector, checked by pointer.
  EXPECT_EQ(std::get<mt::Bytes>(opening->source).get(), data.get());  // shared, not copied
}

TEST(TransferChunks, MemoryAndFileReadTheSameChunksInAnyOrder) {
  TempDir dir;
  const auto data = bytes_of(2 * 65'536 + 100);
  std::ofstream(dir.path() / "f", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  auto item = file_item("f", data);
  for (mt::Source source : {mt::Source(std::make_shared<const std::vector<uint8_t>>(data)), mt::Source(dir.path() / "f")}) {
    // Sequence 9 and item index 3 from the Opening are copied into every blob, as checked below.
    auto reader = mt::ChunkReader::open(mt::Opening{source, item, 9, 3});
    ASSERT_TRUE(reader);
    // The file is 2 × 65,536 + 100 bytes, which is three chunks, the last of them 100 bytes long.
    EXPECT_EQ(reader->chunks(), 3u);
    // Chunks are read out of order and chunk 2 twice, so the reader must not depend on reading in
    // sequence.
    for (uint32_t n : {2u, 0u, 1u, 2u}) {
      auto blob = reader->chunk(n);
      ASSERT_TRUE(blob && *blob) << n;
      EXPECT_EQ((*blob)->seq, 9u);
      EXPECT_EQ((*blob)->item, 3);
      EXPECT_EQ((*blob)->chunk, n);
      const size_t start = n * 65'536;
      const size_t end = std::min(data.size(), start + 65'536);
      EXPECT_EQ((*blob)->data, std::vector<uint8_t>(data.begin() + start, data.begin() + end));
    }
    auto past = reader->chunk(3);
    ASSERT_TRUE(past);
    // Asking past the last chunk succeeds but holds nothing, unlike a read failure.
    EXPECT_FALSE(*past);
  }
}

TEST(TransferChunks, EmptyItemIsOneEmptyChunk) {
  auto reader = mt::ChunkReader::open(
      mt::Opening{std::make_shared<const std::vector<uint8_t>>(), text_item({}), 1, 0});
  ASSERT_TRUE(reader);
  // An empty item still has chunk 0, holding no data, which matches chunk_count(0) being 1.
  auto blob = reader->chunk(0);
  ASSERT_TRUE(blob && *blob);
  EXPECT_TRUE((*blob)->data.empty());
}

TEST(TransferChunks, ContentShorterThanOfferedFailsAndTheReaderStaysUsable) {
  TempDir dir;
  const auto data = bytes_of(65'536 + 10);
  // The file holds 65,540 bytes while the item offers 65,546, so chunk 1, which needs bytes 65,536
  // to 65,545, runs short.
  std::ofstream(dir.path() / "f", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 65'536 + 4);
  auto item = file_item("f", data);
  auto reader = mt::ChunkReader::open(mt::Opening{dir.path() / "f", item, 1, 0});
  ASSERT_TRUE(reader);
  auto short_read = reader->chunk(1);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "file is shorter than the 65546 bytes offered");
  // The earlier failure leaves the reader usable, and chunk 0 still reads in full.
  auto first = reader->chunk(0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data.size(), 65'536u);

  auto bytes = mt::ChunkReader::open(
      mt::Opening{std::make_shared<const std::vector<uint8_t>>(bytes_of(5)), text_item(bytes_of(6)), 1, 0});
  // A memory source of 5 bytes under an item offering 6 opens fine and fails only when the chunk
  // is read.
  auto failed = bytes->chunk(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "item is shorter than the 6 bytes offered");

  auto missing = mt::ChunkReader::open(mt::Opening{dir.path() / "gone", item, 1, 0});
  // A missing file fails at open, and the message names the path.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "opening " + (dir.path() / "gone").string());
}

TEST(TransferPartialFiles, NamesDifferAndClearRemovesOnlyFiles) {
  TempDir dir;
  // The second argument is the first number used, so names end "-3.part" and then "-4.part";
  // next() also creates the folder.
  mt::PartialFiles partial(dir.path() / "clipboard" / "partial", 3);
  auto a = partial.next();
  auto b = partial.next();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(fs::is_directory(dir.path() / "clipboard" / "partial"));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().string().ends_with("-3.part")) << *a;
  EXPECT_TRUE(b->filename().string().ends_with("-4.part")) << *b;
  std::ofstream(*a) << "x";
  std::ofstream(dir.path() / "clipboard" / "partial" / "stray.txt") << "x";
  fs::create_directory(dir.path() / "clipboard" / "partial" / "sub");
  std::ofstream(dir.path() / "clipboard" / "partial" / "sub" / "inner") << "x";
  // clear removes every file in the folder, including ones next() did not name, but leaves
  // subfolders and their contents.
  partial.clear();
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(fs::exists(dir.path() / "clipboard" / "partial" / "stray.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "clipboard" / "partial" / "sub" / "inner"));
  mt::PartialFiles(dir.path() / "nothing").clear();  // no folder: nothing happens
}

TEST(TransferSpace, FreeSpaceOfAFolderNotMadeYetIsItsAncestors) {
  TempDir dir;
  auto here = mt::space::free_space(dir.path());
  // For a path not made yet, free_space still gives an answer, which the check below compares with
  // the existing folder's.
  auto deeper = mt::space::free_space(dir.path() / "not" / "yet" / "made");
  ASSERT_TRUE(here && deeper);
  EXPECT_GT(*here, 0u);
  // The same volume; other processes may write in between, so only the order of size is compared.
  EXPECT_LT(std::max(*here, *deeper) - std::min(*here, *deeper), uint64_t{1} << 30);
}

}  // namespace
}  // namespace transfer_test
