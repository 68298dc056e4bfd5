// Opening an address with the desktop's default application: xdg-open with the address as one
// argument of its own, waited for, its failure reported.
#include <fstream>

#include "platform/memory/memory_platform.h"
#include "tests/platform/linux/fixtures.h"

namespace linux_test {
namespace {

class OpenAddress : public ::testing::Test {
 protected:
  TempDir bin_;
  EnvVar path_{"PATH", bin_.path().string()};
  // The X11 platform's opener is the shared one; the in-memory platform overrides it.
  struct Plain final : marrowvane_platform::MemoryPlatform {
    marrowvane_core::Status open(const std::string& address) {
      return marrowvane_platform::Platform::open_with_default_application(address);
    }
  };
  std::shared_ptr<Plain> platform_ = std::make_shared<Plain>();
};

TEST_F(OpenAddress, TheAddressIsOneArgumentThatNoShellReads) {
  auto record = bin_.path() / "args";
  put_script(bin_.path() / "xdg-open", "for a in \"$@\"; do echo \"[$a]\"; done > " + record.string());
  std::string address = "https://example.com/a?x=1&y=$(touch " + (bin_.path() / "owned").string() + ");b c";
  ASSERT_TRUE(platform_->open(address));
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "[" + address + "]\n");
  EXPECT_FALSE(std::filesystem::exists(bin_.path() / "owned"));
}

TEST_F(OpenAddress, AnOpenerThatFailsOrIsMissingIsAFailure) {
  put_script(bin_.path() / "xdg-open", "exit 3");
  auto failed = platform_->open("https://example.com/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "xdg-open ended with status 3");
  std::filesystem::remove(bin_.path() / "xdg-open");
  EXPECT_FALSE(platform_->open("https://example.com/"));
}

}  // namespace
}  // namespace linux_test
