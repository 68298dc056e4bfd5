/*
 * Tests the identity module, which turns a device's key into its id and its texts and keeps the
 * secret key on disk or in a keychain. The first part checks the text forms: canonical() accepts
 * lower-case hex or unpadded base32 of an Ed25519 point, short_() cuts ids to ten characters, and
 * pairing_words() hashes two ids into four words. The KeyStore fixture gives each test a fresh
 * folder and an in-memory keychain, whose counters and failure switches let load_or_create be
 * driven through moving a key into the keychain, falling back to a file, and refusing bad or
 * hostile files. write_key_file and write_private are also checked directly for permissions, for
 * their failures and for the temporary files they leave.
 */
#include "core/identity.h"

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/keychain.h"
#include "core/log.h"

namespace id = marrowvane_core::identity;
namespace kc = marrowvane_core::keychain;
namespace fs = std::filesystem;

namespace {

// Base32 with the RFC 4648 alphabet and no padding: bytes are shifted into acc, and a character is
// written for each complete group of 5 bits.
std::string base32(std::span<const uint8_t> bytes, bool lower) {
  const char* alphabet = lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // acc may lose its high bits, but at most 12 low bits are ever read from it, so that loss does
    // no harm.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // Leftover bits are padded with zeros on the right; for example the single byte 0xff gives 31
  // ('7') and then 28 ('4'), so "74".
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::string upper(std::string s) {
  // Converting through unsigned char keeps bytes above 0x7f valid arguments for toupper.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// ---- Texts ----

TEST(IdentityTexts, CanonicalReadsHexAndBase32AndRefusesEverythingElse) {
  auto key = id::Identity::generate();
  const std::string hex = key.id();
  ASSERT_EQ(hex.size(), 64u);
  const auto pk = key.public_key();

  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  };
  std::string non_canonical_y(64, 'f');  // y = 2^255 - 1, above the field prime
  non_canonical_y.replace(62, 2, "7f");
  std::string p_as_y = "ed" + std::string(60, 'f') + "7f";   // y equal to the field prime
  std::string neg_zero = "01" + std::string(60, '0') + "80";  // y = 1 with the sign bit: x = 0 has no negative
  std::string identity_point = "01" + std::string(62, '0');   // the neutral point decompresses
  // Lower-case hex and base32 in either case give the hex id; upper-case hex, padding, wrong
  // lengths and blanks are refused.
  const Case cases[] = {
      {"lower-case hex", hex, hex},
      {"upper-case hex", upper(hex), std::nullopt},
      {"base32 upper", base32(pk, false), hex},
      {"base32 lower", base32(pk, true), hex},
      {"base32 with padding", base32(pk, false) + "====", std::nullopt},
      {"63 hex digits", hex.substr(1), std::nullopt},
      {"surrounding blank", " " + hex, std::nullopt},
      {"empty", "", std::nullopt},
      {"hex with a stray letter", hex.substr(0, 63) + "g", std::nullopt},
      {"y not below the prime", non_canonical_y, std::nullopt},
      {"y equal to the prime", p_as_y, std::nullopt},
      {"x zero with sign bit", neg_zero, std::nullopt},
      {"neutral point", identity_point, identity_point},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id::canonical(c.text), c.want);
    // canonical_or_kept gives the canonical form, or the text unchanged.
    EXPECT_EQ(id::canonical_or_kept(c.text), c.want ? *c.want : c.text);
  }
  // With no text given, canonical_or_kept gives no text back.
  EXPECT_EQ(id::canonical_or_kept(std::nullopt), std::nullopt);
  // 32 bytes are 256 bits, which is 51 full groups of 5 and 1 leftover bit, so 52 characters.
  ASSERT_EQ(base32(pk, false).size(), 52u);
}

TEST(IdentityTexts, KeyDecodingTakesAny32BytesButIdsMustBeCurvePoints) {
  ASSERT_GE(sodium_init(), 0);
  // Real keys are points; so are keys outside the prime-order subgroup (a key plus a point of
  // small order), which decompress just the same.
  auto key = id::Identity::generate();
  EXPECT_TRUE(id::is_valid_public_key(key.public_key()));
  // Little-endian bytes ec ff…ff 7f are p − 1, which is y = −1 mod p.
  id::Bytes32 small_order{};  // (0, -1): order 2
  small_order[0] = 0xec;
  std::fill(small_order.begin() + 1, small_order.begin() + 31, 0xff);
  small_order[31] = 0x7f;
  EXPECT_TRUE(id::is_valid_public_key(small_order));
  id::Bytes32 mixed;
  // Adding the small-order point gives a point that libsodium's strict check rejects, but that
  // still decompresses and so is accepted as a key.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key.public_key().data(), small_order.data()), 0);
  EXPECT_FALSE(crypto_core_ed25519_is_valid_point(mixed.data()));
  EXPECT_TRUE(id::is_valid_public_key(mixed));

  // About half of all y coordinates have a point; the rest must be refused, or any text
  // would pass for an id.
  int valid = 0;
  // With about half of random values being points, 2000 tries should give near 1000; 800 to 1200
  // is a wide margin.
  for (int i = 0; i < 2000; ++i) {
    id::Bytes32 b;
    randombytes_buf(b.data(), b.size());
    if (id::is_valid_public_key(b)) {
      ++valid;
      EXPECT_EQ(id::canonical(id::to_hex(b)), id::to_hex(b));
    } else {
      EXPECT_EQ(id::canonical(id::to_hex(b)), std::nullopt);
      // A key text needs no point: the secret key is any 32 bytes.
      EXPECT_EQ(id::decode(id::to_hex(b)), b);
    }
  }
  EXPECT_GT(valid, 800);
  EXPECT_LT(valid, 1200);
}

TEST(IdentityTexts, ShortCutsAfterTenCharactersNeverInsideOne) {
  EXPECT_EQ(id::short_("123456789"), "123456789");
  EXPECT_EQ(id::short_("0123456789"), "0123456789");
  EXPECT_EQ(id::short_("0123456789abcdef"), "0123456789");
  EXPECT_EQ(id::short_(""), "");
  // short_ counts characters, not bytes: ten 2-byte characters are 20 bytes.
  const std::string wide = "ééééééééééééé";  // 13 characters of 2 bytes
  EXPECT_EQ(id::short_(wide), wide.substr(0, 20));
  const std::string mixed = "a😀b😀c😀d😀e😀f";  // 4-byte characters among ASCII
  // The first ten characters are a, 😀, b, 😀, c, 😀, d, 😀, e, 😀.
  EXPECT_EQ(id::short_(mixed), "a😀b😀c😀d😀e😀");
}

TEST(IdentityTexts, PairingWordsHashBothIdsInAFixedOrder) {
  const auto& words = id::pairing_word_list();
  const std::set<std::string_view> distinct(words.begin(), words.end());
  // 256 distinct words, so each digest byte selects exactly one word.
  EXPECT_EQ(distinct.size(), 256u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  for (auto w : words) {
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 8) << w;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }

  // Rebuilds the expected hash: the label, a NUL byte, then each value with its length as 4
  // big-endian bytes followed by its bytes; the first four bytes of the SHA-256 digest pick the
  // words.
  auto expected = [&](std::string first, std::string second) {
    std::string msg(id::kPairingLabel);
    msg += '\0';
    for (const std::string* s : {&first, &second}) {
      const uint32_t n = static_cast<uint32_t>(s->size());
      msg += static_cast<char>(n >> 24);
      msg += static_cast<char>(n >> 16);
      msg += static_cast<char>(n >> 8);
      msg += static_cast<char>(n);
      msg += *s;
    }
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return std::string(words[d[0]]) + " " + std::string(words[d[1]]) + " " + std::string(words[d[2]]) + " " +
           std::string(words[d[3]]);
  };
  // The raw 32 key bytes, which are what gets hashed for a valid id.
  auto raw = [](const id::Identity& k) { return std::string(k.public_key().begin(), k.public_key().end()); };

  auto a = id::Identity::generate(), b = id::Identity::generate();
  std::string ra = raw(a), rb = raw(b);
  // The two keys go in ascending byte order, so both sides compute the same words.
  std::string lo = std::min(ra, rb), hi = std::max(ra, rb);
  // 1 + 4 + 32 + 4 + 32 = 73, so this pins the label at 26 bytes.
  ASSERT_EQ(std::string(id::kPairingLabel).size() + 1 + 4 + 32 + 4 + 32, 99u);
  const std::string words_ab = id::pairing_words(a.id(), b.id());
  EXPECT_EQ(words_ab, expected(lo, hi));
  EXPECT_EQ(id::pairing_words(b.id(), a.id()), words_ab);
  // Any text form of the same key gives the same words.
  EXPECT_EQ(id::pairing_words(base32(b.public_key(), true), a.id()), words_ab);
  // Two equal ids are fine.
  EXPECT_EQ(id::pairing_words(a.id(), a.id()), expected(ra, ra));
  // A text that is not a key is hashed as its own bytes; a prefix sorts first.
  EXPECT_EQ(id::pairing_words("abcd", "abc"), expected("abc", "abcd"));
  // Upper-case hex is not accepted as a key text, so it is hashed as its own characters against
  // b's raw bytes.
  EXPECT_EQ(id::pairing_words(upper(a.id()), b.id()), expected(std::min(upper(a.id()), rb), std::max(upper(a.id()), rb)));
  // Bytes above 0x7f sort after ASCII (unsigned comparison).
  EXPECT_EQ(id::pairing_words("\xc3\xa9", "z"), expected("z", "\xc3\xa9"));
}

TEST(IdentityKey, PairComesFromTheSecretKeyAndAMoveLeavesNothingBehind) {
  ASSERT_GE(sodium_init(), 0);
  id::Bytes32 seed;
  randombytes_buf(seed.data(), seed.size());
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, seed.data());

  // A key made from a 32-byte seed matches libsodium's seed keypair, including its 64-byte
  // expanded secret key.
  auto key = id::Identity::from_secret_key(seed);
  EXPECT_TRUE(std::equal(key.secret_key().begin(), key.secret_key().end(), seed.begin()));
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), pk));
  EXPECT_TRUE(std::equal(key.expanded_secret_key().begin(), key.expanded_secret_key().end(), sk));
  EXPECT_EQ(id::canonical(key.id()), key.id());

  // The expanded key signs for the public key.
  unsigned char sig[crypto_sign_BYTES];
  const unsigned char msg[] = "hello";
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, key.expanded_secret_key().data());
  EXPECT_EQ(crypto_sign_verify_detached(sig, msg, sizeof msg, key.public_key().data()), 0);

  id::Identity copy = key;
  EXPECT_EQ(copy, key);
  // A move leaves the source's expanded secret key all zeros, as checked below.
  id::Identity moved = std::move(key);
  EXPECT_EQ(moved, copy);
  const auto left = key.expanded_secret_key();  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](uint8_t b) { return b == 0; }));
  // A freshly generated key differs from this one.
  EXPECT_FALSE(id::Identity::generate() == copy);
}

// ---- Storage ----

class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the process id and the test, so parallel runs and tests do not
    // collide, and anything left from an earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("marrowvane-identity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    folder_ = dir_ / "config";
    // An in-memory keychain that counts its calls and can be told to fail; scope_ holds it for the
    // whole test and is reset before the folder goes.
    chain_ = std::make_shared<kc::MemoryKeychain>();
    scope_.emplace(chain_);
  }
  void TearDown() override {
    scope_.reset();
    fs::remove_all(dir_);
  }

  // The predicate answers whether a folder is the default one; only a default folder uses the
  // keychain in these tests.
  marrowvane_core::Result<id::Identity> load(bool default_dir = true) {
    return id::load_or_create(folder_, [default_dir](const fs::path&) { return default_dir; });
  }
  fs::path key_path() const { return folder_ / "secret.key"; }
  void put_file(const std::string& bytes) {
    fs::create_directories(folder_);
    // Writes the bytes exactly as given, with no newline added.
    std::ofstream(key_path(), std::ios::binary) << bytes;
  }
  // Dereferences without a check, so it must only be called when the file is expected to exist.
  std::string file() const { return *marrowvane_core::files::read(key_path()); }
  std::optional<std::string> item() const { return chain_->peek(kc::kService, kc::kSecretKeyAccount); }
  // 32 secret bytes as hex: 64 characters.
  static std::string text_of(const id::Identity& k) { return id::to_hex(k.secret_key()); }

  fs::path dir_, folder_;
  std::shared_ptr<kc::MemoryKeychain> chain_;
  std::optional<kc::ScopedKeychain> scope_;
};

TEST_F(KeyStore, OtherFolderKeepsTheKeyInAPrivateFileAndNeverTouchesTheKeychain) {
  marrowvane_core::log::Capture logs;
  auto first = load(false);
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  const std::string text = file();
  EXPECT_EQ(text, text_of(*first) + "\n");
  // 64 hex digits and a newline.
  EXPECT_EQ(text.size(), 65u);
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = load(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), first->id());
  // Outside the default folder the keychain is never read, written or cleared.
  EXPECT_EQ(chain_->gets() + chain_->sets() + chain_->removes(), 0u);
  // Only secret.key is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  // No log message ever contains the secret key's text.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(text_of(*first)), std::string::npos);
}

TEST_F(KeyStore, DefaultFolderMakesTheKeyInTheKeychainAndFindsItThere) {
  auto first = load();
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  // The keychain item holds the bare 64 characters, and no file is written.
  EXPECT_EQ(item(), text_of(*first));  // 64 characters, no line end
  EXPECT_FALSE(fs::exists(key_path()));
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), first->id());
  // The second load finds the item and stores nothing more.
  EXPECT_EQ(chain_->sets(), 1u);
}

TEST_F(KeyStore, KeyFileFromAnEarlierRunMovesIntoTheKeychain) {
  auto key = id::Identity::generate();
  // Blanks and line ends around the hex are trimmed when the file is read.
  put_file(" \r\n" + text_of(key) + "\n\n\t");  // blanks and line ends around it are fine
  marrowvane_core::log::Capture logs;
  auto loaded = load();
  ASSERT_TRUE(loaded) << fmt::format("{:#}", loaded.error());
  EXPECT_EQ(loaded->id(), key.id());
  EXPECT_EQ(item(), text_of(key));
  EXPECT_FALSE(fs::exists(key_path()));
  EXPECT_TRUE(logs.contains("this computer's key is in the keychain now, and its file is gone"));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(text_of(key)), std::string::npos);
  // From now on the key comes from the keychain, because the file is gone.
  EXPECT_EQ(load()->id(), key.id());
}

TEST_F(KeyStore, KeychainItemWinsOverAKeyFileAndLeavesItAlone) {
  auto in_chain = id::Identity::generate(), in_file = id::Identity::generate();
  // Blanks around the keychain item are accepted as well.
  chain_->put(kc::kService, kc::kSecretKeyAccount, "  " + text_of(in_chain) + "\n");
  put_file(text_of(in_file) + "\n");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id(), in_chain.id());
  // The file is neither read into use nor removed.
  EXPECT_EQ(file(), text_of(in_file) + "\n");
}

TEST_F(KeyStore, BadKeysAreRefusedAndNothingIsWrittenOverThem) {
  const auto key = id::Identity::generate();
  struct Case {
    std::string name;
    bool default_dir;
    std::optional<std::string> item;
    std::optional<std::string> file;
    std::string error;
  };
  const std::string path = (folder_ / "secret.key").string();
  const Case cases[] = {
      {"upper-case file", false, std::nullopt, upper(text_of(key)) + "\n", path + " does not hold a valid key"},
      {"short file", true, std::nullopt, text_of(key).substr(2), path + " does not hold a valid key"},
      {"empty file", false, std::nullopt, "", path + " does not hold a valid key"},
      {"not UTF-8", false, std::nullopt, "\xff" + text_of(key), path + " does not hold a valid key"},
      {"item not a key", true, "not a key", text_of(key) + "\n", "the key in the keychain is not a key"},
      {"item in upper case", true, upper(text_of(key)), std::nullopt, "the key in the keychain is not a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no folder and no keychain item.
    fs::remove_all(folder_);
    chain_->remove(kc::kService, kc::kSecretKeyAccount);
    if (c.item) chain_->put(kc::kService, kc::kSecretKeyAccount, *c.item);
    if (c.file) put_file(*c.file);
    auto loaded = load(c.default_dir);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().chain(), c.error);  // no causes: nothing of the key leaks into the text
    // Neither the keychain item nor the file is changed by a refused load.
    EXPECT_EQ(item(), c.item);
    if (c.file) {
      EXPECT_EQ(file(), *c.file);
    }
  }
}

TEST_F(KeyStore, UnreadableKeyFileIsReportedAndKept) {
  // A folder at the key's path makes reading it fail.
  fs::create_directories(key_path());  // a folder where the file should be cannot be read
  auto loaded = load(false);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "reading " + key_path().string());
  EXPECT_FALSE(loaded.error().causes().empty());
  // The folder in its place is left as it was.
  EXPECT_TRUE(fs::is_directory(key_path()));
}

TEST_F(KeyStore, KeychainThatWillNotGiveFallsBackOnlyOnAnExistingFile) {
  chain_->fail_gets("the keychain is locked");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  // Without a key file, a keychain that will not give its item is a failure, and no new key is
  // made.
  EXPECT_EQ(loaded.error().chain(), "the keychain would not give secret key (the keychain is locked)");
  EXPECT_FALSE(fs::exists(key_path()));

  auto key = id::Identity::generate();
  put_file(text_of(key) + "\n");
  marrowvane_core::log::Capture logs;
  loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id(), key.id());
  // With a file present, that file is used for this run and the keychain is not written.
  EXPECT_TRUE(logs.contains("the keychain would not give secret key (the keychain is locked); using the key file this run"));
  EXPECT_EQ(chain_->sets(), 0u);
  EXPECT_EQ(file(), text_of(key) + "\n");
}

TEST_F(KeyStore, KeychainThatWillNotKeepTheKeyLeavesItInTheFile) {
  // The first pass has the keychain return an error on set; the second has sets appear to succeed
  // while the item is dropped, which load_or_create must detect all the same.
  for (bool silently : {false, true}) {
    SCOPED_TRACE(silently ? "keychain loses the item" : "keychain refuses the item");
    fs::remove_all(folder_);
    chain_->fail_sets(silently ? std::nullopt : std::optional<std::string>("write refused"));
    chain_->drop_sets(silently);
    marrowvane_core::log::Capture logs;
    auto made = load();
    ASSERT_TRUE(made) << fmt::format("{:#}", made.error());
    // Either way the key stays in the file and a warning says so.
    EXPECT_TRUE(logs.contains("the keychain would not keep this computer's key; keeping it in " + key_path().string()));
    EXPECT_EQ(file(), text_of(*made) + "\n");

    // The next start offers it to the keychain again; the file stays as it is meanwhile.
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), made->id());
    EXPECT_EQ(file(), text_of(*made) + "\n");

    // Once the keychain keeps it, the file goes and the id stays.
    chain_->fail_sets(std::nullopt);
    chain_->drop_sets(false);
    auto moved = load();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id(), made->id());
    EXPECT_EQ(item(), text_of(*made));
    EXPECT_FALSE(fs::exists(key_path()));
    // Clears the item so that the next pass starts with an empty keychain.
    chain_->remove(kc::kService, kc::kSecretKeyAccount);
  }
}

TEST_F(KeyStore, NoKeychainAtAllUsesTheKeyFile) {
  // With no keychain at all, the default folder falls back to the key file.
  chain_->set_unavailable(true);
  auto made = load();
  ASSERT_TRUE(made) << fmt::format("{:#}", made.error());
  EXPECT_EQ(file(), text_of(*made) + "\n");
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), made->id());
}

TEST_F(KeyStore, KeyFileInAFolderThatCannotBeMadeIsAFailure) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "x";
  // One parent of this folder is a regular file, so the folder cannot be created.
  const auto folder = dir_ / "blocker" / "config";
  auto written = id::write_key_file(folder, folder / "secret.key", id::Identity::generate());
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
  // The file in the way is left untouched.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "blocker"));
}

// Each failure names the file it concerns; the temporary file, which holds the secret, goes
// with a real failure. A crash (a fault here) leaves it, and the next start removes it once its
// process is gone.
TEST_F(KeyStore, KeyFileFailuresNameTheirFileAndLeaveNoSecretBehind) {
  const auto key = id::Identity::generate();
  // Temporary key files are named with this prefix, then the process id, a dash and a further
  // part.
  const std::string temp_prefix = (folder_ / ".secret.key.tmp-").string();

  // A folder with contents at the key's path makes the final rename fail with EISDIR.
  fs::create_directories(key_path() / "inside");  // a full folder cannot be renamed over
  auto moved = id::write_key_file(folder_, key_path(), key);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "moving the key into " + key_path().string());
  ASSERT_EQ(moved.error().causes().size(), 1u);
  EXPECT_EQ(moved.error().causes()[0], std::strerror(EISDIR));
  // After that failure only the blocking folder is left; the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1) << "no temporary file";
  fs::remove_all(key_path());

  // A fault at the write step behaves like a crash: the temporary file is not cleaned up.
  marrowvane_core::files::testing::set_write_fault([](marrowvane_core::files::WriteStep s) {
    return s == marrowvane_core::files::WriteStep::Write;
  });
  auto crashed = id::write_key_file(folder_, key_path(), key);
  marrowvane_core::files::testing::set_write_fault(nullptr);
  ASSERT_FALSE(crashed);
  // The failure names the temporary file, which carries this process's id.
  EXPECT_EQ(crashed.error().message().rfind("writing " + temp_prefix + std::to_string(::getpid()) + "-", 0), 0u)
      << crashed.error().message();

  // A leftover of a process that is gone is removed at start; this process's own stays.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // A leftover in the same naming pattern that belongs to the dead child.
  const fs::path dead = temp_prefix + std::to_string(child) + "-3";
  std::ofstream(dead) << text_of(key);
  auto made = load(false);
  ASSERT_TRUE(made) << fmt::format("{:#}", made.error());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(std::count(left.begin(), left.end(), dead.filename().string()), 0);
  // Left are secret.key and the leftover from the fault above, which stays because this process
  // still runs.
  EXPECT_EQ(left.size(), 2u) << "secret.key and the temporary file of this live process";
}

// Files in the key's place that are not a private regular file meet a clear answer: never a
// hang, never a new key made through a link.
TEST_F(KeyStore, HostileKeyFiles) {
  const auto key = id::Identity::generate();
  fs::create_directories(folder_);

  // Reading a FIFO would block with no writer, so anything that is not a regular file is refused.
  ASSERT_EQ(::mkfifo(key_path().c_str(), 0600), 0);
  auto fifo = load(false);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().chain(), "reading " + key_path().string() + ": " + key_path().string() + " is not a regular file");
  fs::remove(key_path());

  // A link to an endless device is refused the same way instead of being read.
  fs::create_symlink("/dev/zero", key_path());
  auto endless = load(false);
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().chain().find("is not a regular file"), std::string::npos);
  fs::remove(key_path());

  // A dangling link makes no key: neither its target nor its target's folder is created, and the
  // link is left in place.
  fs::create_symlink(dir_ / "unmounted" / "secret.key", key_path());
  auto dangling = load(false);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().chain(), key_path().string() + " is a link to " + (dir_ / "unmounted" / "secret.key").string() +
                                          ", which does not exist; no new key is made through it");
  EXPECT_FALSE(fs::exists(dir_ / "unmounted"));
  EXPECT_TRUE(fs::is_symlink(key_path()));
  fs::remove(key_path());

  put_file(text_of(key) + "\n");
  // A key file that others can read is still loaded, narrowed to 0600, and the change is logged.
  fs::permissions(key_path(), fs::perms(0644));
  marrowvane_core::log::Capture logs;
  auto loose = load(false);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->id(), key.id());
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.contains(key_path().string() + " could be read or changed by other users; it is private to its owner now"));
}

// Where a keychain served this folder before (its config carries a seal), a run without one
// makes no new key: that would break every pairing.
TEST_F(KeyStore, KeychainAwayForARunMakesNoNewKey) {
  // The first key is made in the keychain, so no file exists.
  auto first = load();
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::exists(key_path()));
  fs::create_directories(folder_);
  // The seal file marks this folder as one a keychain has served.
  std::ofstream(folder_ / "config.json.seal") << "digest\n\n";
  chain_->set_unavailable(true);
  auto away = load();
  ASSERT_FALSE(away);
  // With the seal present and the keychain switched off, the load fails instead of making a file
  // key.
  EXPECT_EQ(away.error().chain(), "the keychain would not give secret key (the test keychain is switched off)");
  EXPECT_FALSE(fs::exists(key_path()));
  chain_->set_unavailable(false);
  auto back = load();
  ASSERT_TRUE(back);
  // Once the keychain is back, the same key is found.
  EXPECT_EQ(back->id(), first->id());
}

TEST_F(KeyStore, WritePrivateReplacesWithOwnerOnlyPermissions) {
  fs::create_directories(folder_);
  const auto path = folder_ / "private.bin";
  // Longer old contents and full permissions, to show that the new write replaces both.
  std::ofstream(path) << "old and longer";
  fs::permissions(path, fs::perms::all);
  // Four bytes including a NUL, so the length comes from the view, not from a terminator.
  ASSERT_TRUE(id::write_private(path, std::string_view("new\0", 4)));
  EXPECT_EQ(*marrowvane_core::files::read(path), std::string_view("new\0", 4));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
