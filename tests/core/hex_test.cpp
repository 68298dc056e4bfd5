/*
 * Checks the hex helpers: digit_value reads digits of either case, lower_digit_value reads lower
 * case only, and both return -1 for anything else. lower() writes bytes as lower-case text, and
 * read_lower fills a fixed-size array only from lower-case text of exactly twice its length.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace marrowvane_core::hex {
namespace {

TEST(Hex, DigitsOfEitherCaseAndOnlyThose) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(digit_value(c), c - '0');
  EXPECT_EQ(digit_value('a'), 10);
  EXPECT_EQ(digit_value('F'), 15);
  EXPECT_EQ(lower_digit_value('f'), 15);
  EXPECT_EQ(lower_digit_value('F'), -1) << "keys and digests are lower case only";
  // The punctuation marks are the ASCII neighbours of '0'–'9', 'A'–'F' and 'a'–'f', and '\xff' is
  // negative where char is signed.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
    EXPECT_EQ(digit_value(c), -1) << int(c);
    EXPECT_FALSE(is_digit(c)) << int(c);
  }
}

// Lower-case text and bytes round-trip; any other text, or a length that does not fit, is refused.
TEST(Hex, LowerTextRoundTripsAndStrictReadingRefusesTheRest) {
  const std::vector<uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lower(bytes), "000fa5ff");
  // No bytes give an empty string.
  EXPECT_EQ(lower({}), "");
  struct Case {
    std::string text;
    std::optional<std::array<uint8_t, 2>> want;
  } cases[] = {
      {"0fa5", std::array<uint8_t, 2>{0x0f, 0xa5}},
      {"0FA5", std::nullopt},
      {"0fa", std::nullopt},
      {"0fa5ff", std::nullopt},
      {"0g00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The output array starts zeroed, and its contents are compared only when reading is expected
    // to succeed and did.
    std::array<uint8_t, 2> out{};
    const bool read = read_lower(c.text, out);
    EXPECT_EQ(read, c.want.has_value()) << c.text;
    if (c.want && read) EXPECT_EQ(out, *c.want) << c.text;
  }
}

}  // namespace
}  // namespace marrowvane_core::hex
