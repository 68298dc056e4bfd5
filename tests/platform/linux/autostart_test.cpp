/*
 * Tests the desktop-entry helpers and the autostart switch built on them. Exec quoting is checked
 * by a round trip through the file's value escaping and back, as a desktop parses it. The fixture
 * points XDG_CONFIG_HOME at a temporary folder and clears APPIMAGE, so each entry lands there and
 * names the running executable unless a test sets APPIMAGE.
 */
#include "platform/linux/autostart.h"

#include <unistd.h>

#include <fstream>

#include "core/files.h"
#include "platform/linux/desktop_entry.h"
#include "tests/platform/linux/fixtures.h"

namespace lx = marrowvane_platform::linux_;
namespace de = marrowvane_platform::linux_::desktop_entry;
using namespace linux_test;

namespace {

// Each case carries something the Exec rules treat specially: spaces, %, quotes, backticks,
// dollars, backslashes, shell metacharacters, an empty argument or UTF-8.
TEST(DesktopEntry, ExecQuotingRoundTripsAwkwardPaths) {
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/marrowvane"},
      {"/home/ann/My Apps/marrowvane"},
      {"/opt/100%/mv", "--flag"},
      {"/opt/a\"b`c$d\\e/mv"},
      {"/tmp/x;rm -rf ~", "it's", ""},
      {"/o/\xc3\xa9t\xc3\xa9/mv", "<>|&*?#()"},
  };
  for (const auto& argv : cases) {
    auto exec = de::quote_exec(argv);
    ASSERT_TRUE(exec) << argv[0];
    // Through the file's own escaping and back, as a desktop reads it.
    auto file = "[Desktop Entry]\nExec=" + de::escape_value(*exec) + "\n";
    auto keys = de::read(file);
    auto back = de::split_exec(keys["Exec"]);
    ASSERT_TRUE(back) << *exec;
    EXPECT_EQ(*back, argv) << *exec;
  }
  // A lone % is doubled so it is not read as a field code.
  EXPECT_EQ(*de::quote_exec({"/opt/100%/mv"}), "/opt/100%%/mv");
  // Two layers: quoting doubles a backslash inside quotes, then the value escaping doubles it
  // again.
  EXPECT_EQ(*de::quote_exec({"/a b/c\\d"}), "\"/a b/c\\\\d\"");
  EXPECT_EQ(de::escape_value("\"/a b/c\\\\d\""), "\"/a b/c\\\\\\\\d\"");  // four backslashes in the file
}

TEST(DesktopEntry, RefusesWhatCannotBeStartedSafely) {
  // Empty argv, an empty program, a newline, tab or DEL, and an = in the program path are refused
  // rather than quoted.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {}, {""}, {"/opt/a\nb"}, {"/opt/mv", "x\ty"}, {"/opt/a\x7f"}, {"/opt/a=b/mv"}}) {
    EXPECT_FALSE(de::quote_exec(argv)) << (argv.empty() ? "(empty)" : argv[0]);
  }
  EXPECT_FALSE(de::split_exec("\"/opt/unclosed"));
  // A trailing lone % is malformed, while a field code such as %U becomes an empty argument.
  EXPECT_FALSE(de::split_exec("/opt/mv %"));
  EXPECT_EQ(*de::split_exec("/opt/mv %U --x"), (std::vector<std::string>{"/opt/mv", "", "--x"}));
}

TEST(DesktopEntry, ReadsOnlyTheDesktopEntryGroup) {
  // Keys outside [Desktop Entry] and in the action group are ignored; a repeated key, even in a
  // repeated group, does not replace the first; spaces round key and value are trimmed; lines
  // without = and an empty key are dropped.
  auto keys = de::read(
      "# comment\nName=outside\n[Desktop Entry]\n  Name = Mv \nHidden=true\nnonsense line\n=novalue\n"
      "Exec=a\\sb\\\\c\nName=later duplicate\n[Desktop Action x]\nExec=other\n[Desktop Entry]\nHidden=false\n");
  EXPECT_EQ(keys["Name"], "Mv");
  EXPECT_EQ(keys["Hidden"], "true");
  EXPECT_EQ(keys["Exec"], "a b\\c");
  EXPECT_EQ(keys.count(""), 0u);
  EXPECT_TRUE(de::read("").empty());
  EXPECT_TRUE(de::read("[Other]\nExec=x").empty());
}

class Autostart : public ::testing::Test {
 protected:
  // Members are built in order, so the folder exists before xdg_ takes its path.
  TempDir config_;
  EnvVar xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  EnvVar appimage_{"APPIMAGE", std::nullopt};
  std::filesystem::path entry() const { return config_.path() / "autostart" / "app.marrowvane.desktop"; }
};

TEST_F(Autostart, SetWritesAnEntryForThisCopyAndRemovesIt) {
  EXPECT_FALSE(lx::autostart::is_enabled());
  ASSERT_TRUE(lx::autostart::set(true));
  EXPECT_TRUE(lx::autostart::is_enabled());
  auto keys = de::read(*marrowvane_core::files::read(entry()));
  auto argv = de::split_exec(keys["Exec"]);
  ASSERT_TRUE(argv);
  // The single argument is this process's own executable, as /proc/self/exe names it.
  EXPECT_EQ(*argv, std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string()});
  EXPECT_EQ(keys["Type"], "Application");
  ASSERT_TRUE(lx::autostart::set(false));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_TRUE(lx::autostart::set(false));  // already gone
}

TEST_F(Autostart, SwitchedOffOrBrokenEntriesCountAsOff) {
  // Hidden=true or X-GNOME-Autostart-enabled=false switch an entry off; an unreadable or empty
  // file also counts as off.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Desktop Entry]\nExec=/opt/mv\n", true},
      {"[Desktop Entry]\nExec=/opt/mv\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/opt/mv\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=/opt/mv\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"\x01\x02garbage\xff", false},
      {"", false},
  };
  for (auto& [text, on] : cases) {
    std::filesystem::create_directories(entry().parent_path());
    std::ofstream(entry(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(lx::autostart::is_enabled(), on) << text;
  }
}

// With neither XDG_CONFIG_HOME nor HOME there is no folder, so is_enabled says off and set fails;
// once HOME is set the path falls back to ~/.config/autostart.
TEST_F(Autostart, WithoutAnyHomeSetFailsClearly) {
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EXPECT_FALSE(lx::autostart::is_enabled());
  auto r = lx::autostart::set(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no HOME to find the autostart folder in");
  EnvVar home2("HOME", config_.path().string());
  EXPECT_EQ(*lx::autostart::entry_path(), config_.path() / ".config/autostart/app.marrowvane.desktop");
}

// Exec names the image file, space included, not the mounted executable, and here_for_good is
// false while APPIMAGE is set.
TEST_F(Autostart, AnAppImageIsStartedFromItsImage) {
  EnvVar image("APPIMAGE", "/home/ann/Apps/Marrowvane x86_64.AppImage");
  ASSERT_TRUE(lx::autostart::set(true));
  auto keys = de::read(*marrowvane_core::files::read(entry()));
  EXPECT_EQ(*de::split_exec(keys["Exec"]), std::vector<std::string>{"/home/ann/Apps/Marrowvane x86_64.AppImage"});
  EXPECT_FALSE(lx::autostart::here_for_good());
}

// /mediafiles stays true, so the removable-media match is on a whole path component; a second
// argument of true makes even /usr/bin false.
TEST(AutostartHere, RemovableMediaAndAppImageMountsAreNotForGood) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/marrowvane", true},
      {"/opt/marrowvane/bin/marrowvane", true},
      {"/media/ann/USB/marrowvane", false},
      {"/run/media/ann/USB/marrowvane", false},
      {"/run/user/1000/marrowvane", true},
      {"/mediafiles/marrowvane", true},
      {"/tmp/.mount_MarrowXyz/usr/bin/marrowvane", false},
      {"relative/marrowvane", false},
  };
  for (auto& [path, good] : cases) EXPECT_EQ(lx::autostart::here_for_good(path, false), good) << path;
  EXPECT_FALSE(lx::autostart::here_for_good("/usr/bin/marrowvane", true));
}

}  // namespace
