/*
 * Tests the Linux facts helpers and reveal. pretty_name reads PRETTY_NAME from os-release text,
 * and system builds an ordered list of name/value facts from the first readable os-release file
 * and from where the executable lives. reveal asks a FileManager1 service on the session bus to
 * show an item and otherwise opens the folder with xdg-open. The Reveal fixture points the session
 * bus at a private bus and PATH at an empty folder, so only the fakes a test puts there can
 * answer.
 */
#include "platform/linux/facts.h"

#include <fstream>

#include "tests/platform/linux/fixtures.h"

namespace lx = marrowvane_platform::linux_;
using namespace linux_test;

namespace {

TEST(Facts, PrettyNameFromOsRelease) {
  // Single or double quotes are stripped, a trailing CR is dropped, backslash escapes give the
  // escaped character, a tab reads as a space, and a blank value, an empty one or a missing key
  // gives nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Gentoo\r\n", "Gentoo"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"", "A \"quoted\" $name"},
      {"PRETTY_NAME=\"   \"\n", std::nullopt},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
      {"NAME=x\n", std::nullopt},
      {"", std::nullopt},
      {"PRETTY_NAME=\"tab\there\"", "tab here"},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(lx::facts::pretty_name(text), want) << text;
}

TEST(Facts, SystemFactsInOrder) {
  TempDir dir;
  std::ofstream(dir.path() / "os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  using F = lx::facts::Facts;
  // The missing file is skipped and the next one used; the "linux" fact comes before
  // "from_applications".
  EXPECT_EQ(lx::facts::system({dir.path() / "missing", dir.path() / "os-release"}, "/usr/bin/marrowvane"),
            (F{{"linux", "Debian GNU/Linux 12 (bookworm)"}, {"from_applications", "true"}}));
  EXPECT_EQ(lx::facts::system({dir.path() / "missing"}, "/opt/marrowvane/marrowvane"),
            (F{{"from_applications", "true"}}));
  // "/usrlocal" is not under /usr, so the location is matched by path component, not by string
  // prefix.
  EXPECT_EQ(lx::facts::system({}, "/usrlocal/marrowvane"), (F{{"from_applications", "false"}}));
  EXPECT_EQ(lx::facts::system({}, "/home/ann/build/marrowvane"), (F{{"from_applications", "false"}}));
  // Without an executable path there are no facts at all, not even "from_applications".
  EXPECT_EQ(lx::facts::system({}, std::nullopt), F{});
  // The host's real facts vary, so only the last entry's name is checked.
  auto real = lx::facts::system();
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(real.back().first, "from_applications");
}

constexpr const char* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

class Reveal : public ::testing::Test {
 protected:
  PrivateBus bus_;
  // Declared after bus_ because members are built in order and this reads the bus address.
  EnvVar session_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  TempDir bin_;
  // PATH holds only bin_, so a program is found only if a test writes it there.
  EnvVar path_{"PATH", bin_.path().string()};
  TempDir files_;
};

TEST_F(Reveal, TheFileManagerShowsTheItem) {
  FakeService fm(bus_.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                 [](const std::string&, GVariant*) { return std::optional(FakeService::Reply{g_variant_new("()")}); });
  auto file = files_.path() / "a report #1.json";
  ASSERT_TRUE(lx::reveal(file));
  ASSERT_EQ(fm.calls().size(), 1u);
  // The item goes as a file URI with the space and '#' percent-encoded, plus an empty second
  // string.
  EXPECT_EQ(fm.calls()[0], "ShowItems (['file://" + files_.path().string() + "/a%20report%20%231.json'], '')");
}

TEST_F(Reveal, WithoutAFileManagerTheFolderIsOpened) {
  auto record = bin_.path() / "opened";
  // No FileManager1 is on the private bus, so reveal falls back to this script, which writes its
  // arguments to `record`.
  put_script(bin_.path() / "xdg-open", "echo \"$@\" > " + record.string());
  std::filesystem::create_directories(files_.path() / "logs");
  // A file reveals its parent folder; a folder reveals itself.
  for (auto [given, folder] : {std::pair{files_.path() / "logs" / "a.log", files_.path() / "logs"},
                               std::pair{files_.path() / "logs", files_.path() / "logs"}}) {
    // Removed first, so the wait below sees only this call's output.
    std::filesystem::remove(record);
    ASSERT_TRUE(lx::reveal(given));
    std::string line;
    // xdg-open runs on its own, so the test waits up to 500 × 10 ms = 5 s for a complete line
    // ending in a newline.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(record);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      if (!all.empty() && all.back() == '\n') {
        line = all.substr(0, all.size() - 1);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(line, folder.string());
  }
}

TEST_F(Reveal, NothingToShowWithFailsWithAMessage) {
  // A silent file manager times out; then no xdg-open is on the search path.
  FakeService fm(bus_.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                 [](const std::string&, GVariant*) { return std::optional<FakeService::Reply>(); });
  // The silent file manager makes the bus call time out, and PATH has no xdg-open, so both ways
  // fail.
  auto r = lx::reveal(files_.path() / "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not show " + (files_.path() / "x").string());
}

}  // namespace
