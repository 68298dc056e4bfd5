/*
 * Checks, case by case, which name pairs looks_alike treats as confusable and how language_name
 * and missing_language answer for locale tags. It also checks which addresses
 * history::on_this_network counts as local.
 */
#include <gtest/gtest.h>

#include "core/device.h"
#include "core/history.h"

namespace marrowvane_core::device {
namespace {

// Each row gives two strings and whether they must count as alike. Empty names never match, even
// each other, and neither do names made only of invisible characters and blanks. One changed
// vowel, as in Desk and Disk, is enough to tell names apart.
TEST(LooksAlike, ConfusableNames) {
  struct Case {
    std::string_view a, b;
    bool alike;
  };
  for (auto c : std::initializer_list<Case>{
           {"Studio", "studio", true},
           {"Studio Mac", "Studio M\u0430c", true},  // Cyrillic a
           {"modem", "rnodern", true},
           {"Office", "0ffice", true},
           {"laptop1", "laptopl", true},
           {"Desk\u200D", "Desk", true},
           {"Desk\uFE0F", "Desk", true},
           {"  Desk\u200B ", "Desk", true},
           {"Desk", "Disk", false},
           {"", "", false},
           {"\u200B \t", "\u200B", false},
       })
    EXPECT_EQ(looks_alike(c.a, c.b), c.alike) << c.a << " / " << c.b;
  // Names agreeing in their first 64 characters look alike, whatever follows.
  EXPECT_TRUE(looks_alike(std::string(64, 'a') + "xyz", std::string(64, 'a') + "abc"));
}

TEST(Languages, NamesAndMissingOnes) {
  // Case and region do not matter: en-US and EN both give English. Tags the table cannot name,
  // such as pt_BR and fil, come back unchanged.
  EXPECT_EQ(language_name("en-US"), "English");
  EXPECT_EQ(language_name("EN"), "English");
  EXPECT_EQ(language_name("nb-NO"), "Norwegian");
  EXPECT_EQ(language_name("pt_BR"), "pt_BR");
  EXPECT_EQ(language_name("fil"), "fil");
  using List = std::optional<std::vector<std::string>>;
  // Nothing is reported when any listed locale shares the base language (de-DE covers de-CH), or
  // when the list is empty or absent. Only a list holding other languages yields the asked tag.
  EXPECT_EQ(missing_language("de-CH", List({"de-DE"})), std::nullopt);
  EXPECT_EQ(missing_language("de-CH", List({"fr"})), "de-CH");
  EXPECT_EQ(missing_language("de-CH", List(std::vector<std::string>{})), std::nullopt);
  EXPECT_EQ(missing_language("de-CH", std::nullopt), std::nullopt);
}

TEST(OnThisNetwork, PrivateAndLocalRanges) {
  for (auto [text, local] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"10.2.3.4", true}, {"172.31.0.1", true}, {"172.32.0.1", false}, {"192.168.9.9", true},
           {"127.0.0.1", true}, {"169.254.1.1", true}, {"8.8.8.8", false}, {"::1", true}, {"fe80::1", true},
           {"fd00::5", true}, {"2001:db8::1", false}, {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false}})
    EXPECT_EQ(history::on_this_network(net::IpAddr::parse(text).value()), local) << text;
}

}  // namespace
}  // namespace marrowvane_core::device
