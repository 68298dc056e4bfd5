/*
 * Checks the seal: an HMAC-SHA256 of the settings bytes, kept as lowercase hex in a seal file
 * whose first two lines hold the current and the previous digest. check accepts the bytes when
 * either line matches, write_seal moves the old first line down and leaves the file alone when the
 * bytes are unchanged, and seal_config decides through the SealKeys registry whether to seal at
 * all. Faults injected at each write step, and real folders put in place of the files, pin the
 * failure texts.
 */
#include "core/seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config_env.h"

namespace marrowvane_core::seal {
namespace {

// Bytes 0 to 31, so every digest in these tests is repeatable.
Key counting_key() {
  std::array<uint8_t, kKeySize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return Key(b);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(Seal, HmacMatchesThePublishedAlgorithm) {
  EXPECT_EQ(to_hex(hmac_sha256(counting_key(), R"({"a":1})")),
            "b4cebde30982443ec36c18fa99ad10a70e705bba779f57c37e84decb64ae50fb");
  // A key must be exactly 32 bytes; two random keys differ.
  EXPECT_FALSE(Key::from_bytes(std::string(31, 'k')));
  EXPECT_TRUE(Key::from_bytes(std::string(32, 'k')));
  EXPECT_NE(Key::random().bytes(), Key::random().bytes());
}

TEST(Seal, CheckLooksAtTheFirstTwoLinesOnly) {
  const Key key = counting_key();
  const std::string bytes = R"({"a":1})";
  const std::string good = to_hex(hmac_sha256(key, bytes));
  const std::string other = to_hex(hmac_sha256(key, "other"));
  struct Case {
    std::string seal;
    bool believed;
  };
  // A line is trimmed of spaces and \r before comparing, only the first two lines count, the
  // digest must be full-length lowercase hex, and a seal without a final newline is still read.
  const Case cases[] = {
      {good + "\n" + other + "\n", true},
      {other + "\n" + good + "\n", true},
      {other + "\n" + other + "\n" + good + "\n", false},
      {"  " + good + " \r\n\n", true},
      {"garbage\n" + good + "\n", true},
      {upper(good) + "\n", false},
      {good.substr(0, 63) + "\n", false},
      {"", false},
      {"\n\n", false},
      {good, true},
  };
  for (const auto& c : cases) EXPECT_EQ(check(key, bytes, c.seal), c.believed) << c.seal;
  // A different key rejects a seal that matches the bytes.
  EXPECT_FALSE(check(Key::random(), bytes, good + "\n"));
}

class SealFiles : public config::test::ConfigTest {};

TEST_F(SealFiles, WriteKeepsThePreviousFirstLine) {
  const Key key = counting_key();
  fs::create_directories(folder_);
  ASSERT_TRUE(write_seal(folder_, key, "one"));
  const std::string d1 = to_hex(hmac_sha256(key, "one"));
  // With no earlier seal, the second line is left empty.
  EXPECT_EQ(read_text(seal_file()), d1 + "\n\n");
  ASSERT_TRUE(write_seal(folder_, key, "two"));
  const std::string d2 = to_hex(hmac_sha256(key, "two"));
  EXPECT_EQ(read_text(seal_file()), d2 + "\n" + d1 + "\n");
  // The same bytes again: nothing is written, so the older digest stays on the second line.
  ASSERT_TRUE(write_seal(folder_, key, "two"));
  EXPECT_EQ(read_text(seal_file()), d2 + "\n" + d1 + "\n");
  // Whatever the first line held moves down unchanged, even when it is no digest.
  write_text(seal_file(), "not a digest\r\nzzz\n");
  ASSERT_TRUE(write_seal(folder_, key, "three"));
  EXPECT_EQ(read_text(seal_file()), to_hex(hmac_sha256(key, "three")) + "\nnot a digest\n");
}

TEST_F(SealFiles, RegistryDecidesWhetherAndHowToSeal) {
  fs::create_directories(folder_);
  ASSERT_TRUE(seal_config(folder_, "bytes"));
  EXPECT_FALSE(fs::exists(seal_file())) << "an unregistered folder has no seal";

  SealKeys::register_folder(folder_, KeyState::Failed, std::nullopt);
  auto refused = seal_config(folder_, "bytes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the keychain could not be read at start, and the config is not written unsealed");

  // A trailing separator names the same folder, so this entry replaces the Failed one.
  SealKeys::register_folder(folder_ / "", KeyState::Read, counting_key());
  EXPECT_FALSE(SealKeys::failed(folder_));
  ASSERT_TRUE(seal_config(folder_, "bytes"));
  EXPECT_TRUE(check(counting_key(), "bytes", read_text(seal_file())));

  // Registering None leaves no key for the folder.
  SealKeys::register_folder(folder_, KeyState::None, std::nullopt);
  EXPECT_FALSE(SealKeys::key_for(folder_));
}

// The seal names the temporary file it could not make and the seal it could not replace; other
// failures, and those of the settings file itself, carry the system's text alone.
TEST_F(SealFiles, FailureTexts) {
  const Key key = counting_key();
  fs::create_directories(folder_);
  // The temporary seal file's name starts with this prefix, in the same folder as the seal.
  const std::string temp_prefix = (folder_ / ".config.json.seal.tmp-").string();
  struct Case {
    files::WriteStep step;
    std::string prefix;
  };
  const Case cases[] = {
      {files::WriteStep::Create, "writing " + temp_prefix},
      {files::WriteStep::Write, std::strerror(EIO)},
      {files::WriteStep::Sync, std::strerror(EIO)},
      {files::WriteStep::Rename, "moving the seal into " + seal_file().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // The fault is cleared before the ASSERT, so an early return cannot leave it installed for the
    // later cases.
    files::testing::set_write_fault([&](files::WriteStep s) { return s == c.step; });
    auto s = write_seal(folder_, key, "bytes");
    files::testing::set_write_fault(nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(c.prefix, 0), 0u) << s.error().message();
  }

  // Real failures: a folder in the place of each file.
  fs::remove_all(folder_);
  fs::create_directories(seal_file() / "inside");
  auto sealed = write_seal(folder_, key, "bytes");
  ASSERT_FALSE(sealed);
  // chain() joins the context and the system text with ": ".
  EXPECT_EQ(sealed.error().chain(), "moving the seal into " + seal_file().string() + ": " + std::strerror(EISDIR));

  fs::remove_all(folder_);
  fs::create_directories(config_file() / "inside");
  auto saved = config::Config::default_().save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), std::strerror(EISDIR));
  // Neither write left a temporary file behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace marrowvane_core::seal
