/*
 * Checks the compact binary datagrams of the three pointer messages and decode_datagram, which
 * reads that form or else JSON. A compact datagram is a kind byte (1 MouseMove, 2 MouseRelMove, 3
 * MirrorPointer), then numbers written seven bits a byte with the high bit meaning another
 * follows, and coordinates as little-endian 32-bit floats. Each encoding must decode back to an
 * equal message, and each malformed datagram here must fail with its own fixed text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/protocol/message.h"

namespace marrowvane_core::protocol {
namespace {

using Kind = Message::Kind;

// Casting through uint8_t lets 0x80 to 0xFF be written as plain numbers and become the byte of
// that value.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(static_cast<uint8_t>(b));
  return out;
}

TEST(CompactDatagrams, ExactBytes) {
  struct Case {
    Message message;
    std::string expected;
  };
  // MouseMove is laid out as kind, seq, x, y, shape; MirrorPointer writes its last field, then its
  // first, then its point only if it has one, so an absent point costs no bytes. The -0.0 keeps
  // its sign bit, 0x80.
  const Case cases[] = {
      // seq 300 is 0xAC 0x02; 1.0f and -2.5f little-endian; shape 0 is still written.
      {Message::MouseMove{1.0, -2.5, 300, 0},
       bytes({1, 0xAC, 0x02, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0x00})},
      {Message::MouseMove{0.0, 0.0, 0, 128}, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01})},
      {Message::MouseRelMove{0.5, -0.0, 1}, bytes({2, 1, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x80})},
      {Message::MirrorPointer{2, std::nullopt, 5}, bytes({3, 5, 2})},
      {Message::MirrorPointer{4294967295u, Point{1.0, 1.0}, 1},
       bytes({3, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F})},
  };
  for (const auto& c : cases) {
    auto out = c.message.encode_compact();
    ASSERT_TRUE(out) << c.message.name();
    EXPECT_EQ(*out, c.expected) << c.message.name();
    auto back = Message::decode_datagram(*out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(CompactDatagrams, SizesStayWithinTheirBounds) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // One kind byte, eight coordinate bytes and numbers of 1 to 10 bytes give 1+1+8+1 = 11 and
  // 1+10+8+10 = 29 for MouseMove; a MirrorPointer's 4294967295 takes 5, so 1+10+5+8 = 24.
  EXPECT_EQ(Message(Message::MouseMove{1, 2, 0, 0}).encode_compact()->size(), 11u);
  EXPECT_EQ(Message(Message::MouseMove{1, 2, kMax, kMax}).encode_compact()->size(), 29u);
  EXPECT_EQ(Message(Message::MouseRelMove{1, 2, 0}).encode_compact()->size(), 10u);
  EXPECT_EQ(Message(Message::MouseRelMove{1, 2, kMax}).encode_compact()->size(), 19u);
  EXPECT_EQ(Message(Message::MirrorPointer{0, std::nullopt, 0}).encode_compact()->size(), 3u);
  EXPECT_EQ(Message(Message::MirrorPointer{4294967295u, Point{1, 2}, kMax}).encode_compact()->size(), 24u);
  auto back = Message::decode_datagram(*Message(Message::MouseMove{1, 2, kMax, kMax}).encode_compact());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_if<Kind::MouseMove>()->seq, kMax);
}

TEST(CompactDatagrams, OnlyPointerMessagesHaveACompactForm) {
  EXPECT_EQ(Message(Message::Leave{}).encode_compact(), std::nullopt);
  EXPECT_EQ(Message::ping(1).encode_compact(), std::nullopt);
  EXPECT_EQ(Message(Message::Laser{1, 2, true}).encode_compact(), std::nullopt);
}

// Coordinates are narrowed to float on the way out, so 100.1 returns as the nearest float rather
// than the double.
TEST(CompactDatagrams, CoordinatesTravelAtSinglePrecision) {
  Message m = Message::MouseRelMove{100.1, -7.3, 9};
  auto back = Message::decode_datagram(*m.encode_compact());
  ASSERT_TRUE(back);
  auto* rel = back->get_if<Kind::MouseRelMove>();
  EXPECT_EQ(rel->dx, static_cast<double>(100.1f));
  EXPECT_NE(rel->dx, 100.1);
  EXPECT_EQ(rel->dy, static_cast<double>(-7.3f));
}

TEST(CompactDatagrams, NumbersUseAllTenBytes) {
  // Ten bytes whose last is 0x01 set bit 63.
  auto top = Message::decode_datagram(
      bytes({2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(top->get_if<Kind::MouseRelMove>()->seq, uint64_t{1} << 63);
  // Ten bytes whose last is 0x7E: only its lowest bit has a place, and it is 0.
  auto low = Message::decode_datagram(
      bytes({2, 0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The tenth byte's higher bits are dropped, so 0x85 alone gives 5 and no error is raised.
  ASSERT_TRUE(low) << low.error().message();
  EXPECT_EQ(low->get_if<Kind::MouseRelMove>()->seq, 5u);
}

TEST(CompactDatagrams, NonCompactDatagramsAreJson) {
  // JSON may omit the shape, which decodes as 0, and whitespace before the brace still leads to
  // the JSON reader.
  auto json = Message::decode_datagram(R"({"MouseMove":{"x":1.0,"y":2.0,"seq":3}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, Message(Message::MouseMove{1, 2, 3, 0}));
  auto ping = Message::decode_datagram("  {\"Ping\":7}");
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, Message::ping(7));
  const std::vector<uint8_t> received = {3, 5, 2};
  auto pointer = Message::decode_datagram(std::span<const uint8_t>(received));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(*pointer, Message(Message::MirrorPointer{2, std::nullopt, 5}));
}

TEST(CompactDatagrams, FailureTexts) {
  // NaN, positive infinity and 1.0 as little-endian 32-bit floats, appended after the numbers to
  // build coordinates.
  const std::string nan = bytes({0x00, 0x00, 0xC0, 0x7F});
  const std::string inf = bytes({0x00, 0x00, 0x80, 0x7F});
  const std::string one = bytes({0x00, 0x00, 0x80, 0x3F});
  struct Case {
    std::string datagram;
    std::string message;
  };
  // A missing seq or shape, or a last number byte with its high bit set, is a number cut short;
  // eleven number bytes are too long. Fewer than four bytes for a coordinate is a place cut short.
  // Any bytes after a MirrorPointer's numbers are read as a point, so two or four fall short and
  // nine leave one over; 0x80 0x80 0x80 0x80 0x10 makes 2^32, too large for the field holding
  // 4294967295. A first byte of 0 gets the JSON reader's text.
  const std::vector<Case> cases = {
      {"", "an empty datagram"},
      {bytes({1}), "a number cut short"},
      {bytes({2, 0x80}), "a number cut short"},
      {bytes({3, 1}), "a number cut short"},
      {bytes({1, 1}) + one + one, "a number cut short"},
      {bytes({1, 1}) + one + one + bytes({0x80}), "a number cut short"},
      {bytes({2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}) + one + one, "a number too long"},
      {bytes({2, 1}), "a place cut short"},
      {bytes({2, 1, 0, 0, 0}), "a place cut short"},
      {bytes({2, 1}) + one, "a place cut short"},
      {bytes({2, 1}) + one + bytes({0, 0, 0}), "a place cut short"},
      {bytes({2, 1}) + nan, "a place that is not a number"},
      {bytes({2, 1}) + one + inf, "a place that is not a number"},
      {bytes({1, 1}) + inf + one + bytes({0}), "a place that is not a number"},
      {bytes({3, 1, 0, 0}), "a place cut short"},
      {bytes({3, 1, 0, 0, 0, 0}), "a place cut short"},
      {bytes({3, 1, 0}) + one, "a place cut short"},
      {bytes({3, 1, 0}) + one + bytes({0, 0, 0}), "a place cut short"},
      {bytes({3, 1, 0}) + nan + bytes({0}), "a place that is not a number"},
      {bytes({3, 1, 0x80, 0x80, 0x80, 0x80, 0x10}), "number too large to fit in target type"},
      {bytes({3, 1, 0, 0}) + one + one, "1 bytes left over in a compact datagram"},
      {bytes({2, 1}) + one + one + bytes({9, 9, 9}), "3 bytes left over in a compact datagram"},
      {bytes({1, 1}) + one + one + bytes({0, 0}), "1 bytes left over in a compact datagram"},
      {bytes({0}), "expected value at line 1 column 1"},
      {"{\"Ping\":", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto m = Message::decode_datagram(c.datagram);
    ASSERT_FALSE(m) << "datagram of " << c.datagram.size() << " bytes: " << c.message;
    EXPECT_EQ(m.error().message(), c.message) << "datagram of " << c.datagram.size() << " bytes";
  }
}

TEST(CompactDatagrams, OverflowingCoordinatesDoNotArrive) {
  // 1e39 is beyond the largest float, so it encodes as infinity without complaint and only
  // decoding turns it down.
  Message far = Message::MouseMove{1e39, 0, 1, 0};
  auto out = far.encode_compact();
  ASSERT_TRUE(out);
  auto m = Message::decode_datagram(*out);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "a place that is not a number");
}

}  // namespace
}  // namespace marrowvane_core::protocol
