/*
 * Checks the rules applied to names that peers offer. safe_name turns one name into a single path
 * component, and safe_folder splits a folder path into bounded components. names_in_folders
 * numbers names that clash within a folder when case is ignored.
 */
#include <gtest/gtest.h>

#include "core/files.h"

namespace {

namespace files = marrowvane_core::files;

// Each of / : * ? and the tab becomes _, and trailing dots and spaces go. A name left empty
// becomes "file". Device names get a leading _ even with an extension, a trailing space or a
// superscript digit, but longer words and COM10 do not. The direction override is dropped, the
// joiner is kept, and the long name is cut to 196 x's plus ".txt", 200 bytes.
TEST(SafeName, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b:c*?.txt", "a_b_c__.txt"},
      {"  notes.txt. . .", "notes.txt"},
      {"...", "file"},
      {"", "file"},
      {"con", "_con"},
      {"CON.tar.gz", "_CON.tar.gz"},
      {"con .txt", "_con .txt"},
      {"console", "console"},
      {"COM10", "COM10"},
      {"COM\u00b9.txt", "_COM\u00b9.txt"},
      {"a\u202etxt.exe", "atxt.exe"},
      {"a\tb", "a_b"},
      {"zero\u200dwidth joiner", "zero\u200dwidth joiner"},
      {std::string(296, 'x') + ".txt", std::string(196, 'x') + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::safe_name(c.in), c.out) << c.in;
}

TEST(SafeName, LongNamesAreCutOnCharacterBoundaries) {
  std::string three_byte;
  while (three_byte.size() < 297) three_byte += "\u20ac";  // 3 bytes each
  const std::string name = three_byte + ".md";
  const std::string safe = files::safe_name(name);
  EXPECT_LE(safe.size(), 200u);
  // 99 euro signs make 297 bytes. Cutting to 195 bytes keeps 65 whole signs, and with ".md" the
  // name is 198 bytes.
  EXPECT_EQ(safe, std::string(three_byte.substr(0, 195)) + ".md");

  // Shortened once for the limit, once more for the device name, then marked.
  const std::string con = "CON" + std::string(297, '.') + "x";
  const std::string safe_con = files::safe_name(con);
  EXPECT_EQ(safe_con.size(), 200u);
  EXPECT_EQ(safe_con.substr(0, 4), "_CON");
  EXPECT_TRUE(safe_con.ends_with(".x"));
}

// Whatever a peer offers, the name is one plain component: nothing climbs out of its folder.
TEST(SafeName, HostileNamesStayOneComponent) {
  const std::string hostile[] = {"../../x", "/etc/passwd", std::string("a\0b", 3), "C:\\x", "CON", "..", ".",
                                 "\u202egnp.exe", std::string(10'000, 'y'), "\xff\xfe", "nul.txt", " / ",
                                 "x/../../../y", "\u2066\u2069", std::string(5000, '/')};
  for (const auto& name : hostile) {
    const std::string safe = files::safe_name(name);
    EXPECT_FALSE(safe.empty());
    EXPECT_LE(safe.size(), 200u);
    EXPECT_EQ(safe.find('/'), std::string::npos) << safe;
    EXPECT_EQ(safe.find('\\'), std::string::npos) << safe;
    EXPECT_EQ(safe.find('\0'), std::string::npos) << safe;
    EXPECT_NE(safe, "..");
    EXPECT_NE(safe, ".");
    // filename() equals the whole string only when no separator is left.
    EXPECT_EQ(std::filesystem::path(safe).filename().string(), safe);
  }
}

TEST(SafeFolder, DropsDotsAndEmptiesAndBoundsDepthAndLength) {
  // ".." is dropped, not resolved, so photos stays before x.
  EXPECT_EQ(files::safe_folder("/Users//me/./photos/../x"), (std::vector<std::string>{"Users", "me", "photos", "x"}));
  // Backslashes split too, and the spaces around " dir " are trimmed.
  EXPECT_EQ(files::safe_folder("..\\..\\win\\ dir "), (std::vector<std::string>{"win", "dir"}));
  EXPECT_EQ(files::safe_folder("..."), std::vector<std::string>{"file"});
  EXPECT_TRUE(files::safe_folder("../..//./").empty());
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "d" + std::to_string(i) + "/";
  const auto parts = files::safe_folder(deep);
  // Only the first sixteen components are kept.
  ASSERT_EQ(parts.size(), 16u);
  EXPECT_EQ(parts.front(), "d0");
  EXPECT_EQ(parts.back(), "d15");
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += std::string(150, 'a' + i) + "/";
  size_t total = 0;
  for (const auto& p : files::safe_folder(wide)) total += p.size() + 1;
  // Component lengths plus one separator each stay within 800 bytes.
  EXPECT_LE(total, 800u);
}

TEST(NamesInFolders, UniqueIgnoringCaseWithinEachFolder) {
  auto names = files::names_in_folders({{0, "A.txt"}, {1, "a.TXT"}, {2, "a.txt"}, {3, ".profile"}, {4, ".profile"},
                                        {5, "x.txt"}, {6, "x.txt"}, {7, "Photo.JPG"}, {8, "photo.jpg"}},
                                       {{5, {"one"}}, {6, {"two"}}});
  EXPECT_EQ(names[0], "A.txt");
  // The suffix goes before the extension, and each name keeps its own case; a leading dot with
  // nothing after it gets the suffix at the end.
  EXPECT_EQ(names[1], "a (2).TXT");
  EXPECT_EQ(names[2], "a (3).txt");
  EXPECT_EQ(names[3], ".profile");
  EXPECT_EQ(names[4], ".profile (2)");
  EXPECT_EQ(names[5], "x.txt");
  EXPECT_EQ(names[6], "x.txt");
  EXPECT_EQ(names[7], "Photo.JPG");
  EXPECT_EQ(names[8], "photo (2).jpg");
}

}  // namespace
