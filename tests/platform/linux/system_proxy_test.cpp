/*
 * Tests set, clear and is_set against a private keyfile inside a temporary XDG config directory,
 * and check each result by reading the same keyfile with the gsettings tool under GLib's keyfile
 * backend. SetUp points the module at that keyfile before every test, and TearDown puts back all
 * three test hooks (keyfile, refused key and schema) so that no test inherits another's setup. Any
 * test that writes settings through the tool calls use_keyfile again so that the module rereads
 * what the tool wrote.
 */
#include "platform/linux/system_proxy.h"

#include <array>
#include <cstdio>
#include <fstream>

#include "tests/platform/linux/fixtures.h"

namespace sp = marrowvane_platform::linux_::system_proxy;
using namespace linux_test;

namespace {

// The settings as the desktop's own "gsettings" tool reads them from the same keyfile.
class SystemProxy : public ::testing::Test {
 protected:
  // The directory must exist first: it is where GLib's keyfile backend keeps its file under
  // XDG_CONFIG_HOME, and the module is pointed at the same file.
  void SetUp() override {
    std::filesystem::create_directories(dir());
    sp::testing::use_keyfile(dir() / "keyfile");
  }
  // An empty path, an empty refused key and the default schema name return the hooks to their
  // normal state.
  void TearDown() override {
    sp::testing::use_keyfile({});
    sp::testing::refuse_key("");
    sp::testing::use_schema("org.gnome.system.proxy");
  }
  std::filesystem::path dir() const { return config_.path() / "glib-2.0/settings"; }

  // The environment prefix makes the tool read and write the temporary keyfile instead of the
  // user's settings. Output is read in 256-byte chunks and trailing newlines are stripped. If
  // popen fails, the result is an empty string.
  std::string gsettings(const std::string& args) const {
    std::string cmd = "XDG_CONFIG_HOME='" + config_.path().string() + "' GSETTINGS_BACKEND=keyfile gsettings " + args;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 256> buf;
    while (p && ::fgets(buf.data(), buf.size(), p)) out += buf.data();
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Joins mode, SOCKS host and SOCKS port with spaces. An untouched keyfile gives "'none' '' 0".
  std::string state() const {
    return gsettings("get org.gnome.system.proxy mode") + " " + gsettings("get org.gnome.system.proxy.socks host") +
           " " + gsettings("get org.gnome.system.proxy.socks port");
  }
  TempDir config_;
};

TEST_F(SystemProxy, SetPointsTheDesktopAtUsAndClearPutsItOff) {
  EXPECT_EQ(state(), "'none' '' 0");
  EXPECT_FALSE(sp::is_set(1080));
  ASSERT_TRUE(sp::set(1080));
  EXPECT_EQ(state(), "'manual' '127.0.0.1' 1080");
  EXPECT_TRUE(sp::is_set(1080));
  EXPECT_FALSE(sp::is_set(1081));
  // A port that does not match leaves the proxy in place and still counts as success.
  ASSERT_TRUE(sp::clear(1081));  // not ours at that port: left alone
  EXPECT_TRUE(sp::is_set(1080));
  ASSERT_TRUE(sp::clear(1080));
  EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'none'");
  EXPECT_FALSE(sp::is_set(1080));
}

TEST_F(SystemProxy, ClearLeavesTheUsersOwnProxyAlone) {
  gsettings("set org.gnome.system.proxy mode manual");
  gsettings("set org.gnome.system.proxy.socks host 10.0.0.5");
  gsettings("set org.gnome.system.proxy.socks port 1080");
  // The tool wrote the file behind the module's back, so the module opens it again.
  sp::testing::use_keyfile(dir() / "keyfile");  // read afresh what the tool wrote
  // A manual proxy on this port that points at another host is not counted as ours.
  EXPECT_FALSE(sp::is_set(1080));
  ASSERT_TRUE(sp::clear(1080));
  EXPECT_EQ(state(), "'manual' '10.0.0.5' 1080");
}

TEST_F(SystemProxy, AFailedSetPutsBackWhatItChanged) {
  gsettings("set org.gnome.system.proxy.socks host proxy.example");
  gsettings("set org.gnome.system.proxy.socks port 3128");
  // The administrator locked the mode, which is written last.
  sp::testing::use_keyfile(dir() / "keyfile");
  // Writing "mode" now fails. The expected state shows that set put back the host and port it had
  // already written.
  sp::testing::refuse_key("mode");
  auto r = sp::set(1080);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not change the proxy's mode: the setting is locked");
  EXPECT_EQ(state(), "'none' 'proxy.example' 3128");
}

TEST_F(SystemProxy, WithoutTheSchemaItIsNotOnThisOperatingSystem) {
  // A schema name that is not installed makes every call fail or answer false.
  sp::testing::use_schema("org.example.no.such.schema");
  auto r = sp::set(1080);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not on this operating system");
  EXPECT_FALSE(sp::clear(1080));
  EXPECT_FALSE(sp::is_set(1080));
}

}  // namespace
