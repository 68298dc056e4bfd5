/*
 * Checks the printable forms built by text, tuple, record, option, none and number, comparing each
 * against its exact expected string.
 */
#include "core/protocol/readable.h"

#include <gtest/gtest.h>

namespace marrowvane_core::protocol::readable {
namespace {

TEST(ReadableForms, TextsAreQuotedWithEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0", 4), R"("nul\u{0}")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"zero\u200bwidth", R"("zero\u{200b}width")"},
      {"right\u202eleft", R"("right\u{202e}left")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"broken\xff", R"("broken\u{fffd}")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.in), c.out) << c.in;
}

TEST(ReadableForms, VariantsRecordsAndOptions) {
  // The shapes that tray actions, report failures and version mismatches print in.
  EXPECT_EQ(tuple("Open", {}), "Open");
  EXPECT_EQ(tuple("GoTo", {text("Studio")}), R"(GoTo("Studio"))");
  EXPECT_EQ(tuple("PauseClipboard", {option(std::optional<uint32_t>(15))}), "PauseClipboard(Some(15))");
  EXPECT_EQ(tuple("PauseClipboard", {option(std::optional<uint32_t>())}), "PauseClipboard(None)");
  EXPECT_EQ(tuple("BeScreenFor", {option(std::optional<std::string>("a\"b"))}), R"(BeScreenFor(Some("a\"b")))");
  EXPECT_EQ(tuple("Refused", {text("over \"quota\"")}), R"(Refused("over \"quota\""))");
  EXPECT_EQ(tuple("Server", {number(uint64_t{503})}), "Server(503)");
  EXPECT_EQ(record("Mismatch", {{"protocol", option(std::optional<uint16_t>(3))},
                                {"app_version", option(std::optional<std::string>("0.1.13"))}}),
            R"(Mismatch { protocol: Some(3), app_version: Some("0.1.13") })");
  EXPECT_EQ(tuple("Skewed", {record("Mismatch", {{"protocol", none()}, {"app_version", none()}})}),
            "Skewed(Mismatch { protocol: None, app_version: None })");
  EXPECT_EQ(record("CableFirst", {}), "CableFirst");
  EXPECT_EQ(tuple("Pair", {number(int64_t{-2}), text("x")}), R"(Pair(-2, "x"))");
}

}  // namespace
}  // namespace marrowvane_core::protocol::readable
