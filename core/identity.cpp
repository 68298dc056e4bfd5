#include "core/identity.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/config/config.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/keychain.h"
#include "core/log.h"
#include "core/seal.h"
#include "core/utf8.h"

namespace marrowvane_core::identity {

namespace {

constexpr std::string_view kTarget = "marrowvane_core::identity";

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no secure random source: nothing here can work safely
}

// Wipes a string that held key material, whatever its length was.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { keychain::wipe(s); }
};

int base32_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// The secret key in a keychain item's data or a key file's bytes. Anything that is not
// UTF-8 fails as well, since a key text is plain ASCII.
std::optional<Bytes32> key_from_stored(std::string_view stored) { return decode(utf8::trim(stored)); }

std::string key_text(const Identity& key) { return to_hex(key.secret_key()); }

bool same_secret(std::span<const uint8_t, kKeyBytes> a, std::span<const uint8_t, kKeyBytes> b) {
  return sodium_memcmp(a.data(), b.data(), kKeyBytes) == 0;
}

fs::path key_file(const fs::path& folder) { return folder / kKeyFileName; }

// A key file that others may read is made private before it is used.
void tighten(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), 0600) == 0)
    log::warn(kTarget, "{} could be read or changed by other users; it is private to its owner now", path.string());
  else
    log::warn(kTarget, "{} can be read or changed by other users, and could not be made private: {}", path.string(),
              Error::from_errno(errno));
}

// Reads the key file: none when it does not exist, else the key or the failure.
Result<std::optional<Identity>> read_key_file(const fs::path& path) {
  // A link whose target is gone (an unmounted disk, a moved folder) must not make a new
  // identity: every pairing would break.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) {
    auto target = fs::read_symlink(path, ec);
    return failf("{} is a link to {}, which does not exist; no new key is made through it", path.string(),
                 target.string());
  }
  auto bytes = files::read_with_retry(path);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<Identity>();
    return fail(std::move(bytes.error()).context(fmt::format("reading {}", path.string())));
  }
  WipeOnExit wipe{*bytes};
  auto secret = key_from_stored(*bytes);
  if (!secret) return failf("{} does not hold a valid key", path.string());
  tighten(path);
  auto key = Identity::from_secret_key(*secret);
  sodium_memzero(secret->data(), secret->size());
  return std::optional<Identity>(std::move(key));
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Reads the keychain item as a key; none when it is missing, unreadable or not a key.
std::optional<Identity> read_back(keychain::Keychain& chain) {
  auto got = chain.get(keychain::kService, keychain::kSecretKeyAccount);
  if (!got) return std::nullopt;
  auto secret = key_from_stored(got->view());
  if (!secret) return std::nullopt;
  auto key = Identity::from_secret_key(*secret);
  sodium_memzero(secret->data(), secret->size());
  return key;
}

}  // namespace

// ---- Identity ----

Identity Identity::from_secret_key(std::span<const uint8_t, kKeyBytes> secret_key) {
  ensure_sodium();
  Identity id;
  crypto_sign_seed_keypair(id.pk_.data(), id.sk_.data(), secret_key.data());
  return id;
}

Identity Identity::generate() {
  ensure_sodium();
  Bytes32 seed;
  randombytes_buf(seed.data(), seed.size());
  Identity id = from_secret_key(seed);
  sodium_memzero(seed.data(), seed.size());
  return id;
}

Identity::Identity(const Identity& other) : sk_(other.sk_), pk_(other.pk_) {}

Identity::Identity(Identity&& other) noexcept : sk_(other.sk_), pk_(other.pk_) { other.wipe(); }

Identity& Identity::operator=(const Identity& other) {
  if (this != &other) {
    sk_ = other.sk_;
    pk_ = other.pk_;
  }
  return *this;
}

Identity& Identity::operator=(Identity&& other) noexcept {
  if (this != &other) {
    sk_ = other.sk_;
    pk_ = other.pk_;
    other.wipe();
  }
  return *this;
}

Identity::~Identity() { wipe(); }

void Identity::wipe() noexcept {
  sodium_memzero(sk_.data(), sk_.size());
  pk_.fill(0);
}

std::string Identity::id() const { return to_hex(public_key()); }

bool Identity::operator==(const Identity& other) const { return same_secret(secret_key(), other.secret_key()); }

// ---- Texts ----

std::optional<Bytes32> decode(std::string_view text) {
  Bytes32 out{};
  // Hexadecimal in lower case only: the canonical form.
  if (text.size() == 2 * kKeyBytes) {
    if (!hex::read_lower(text, out)) return std::nullopt;
    return out;
  }
  // Base32: 5 bits a character; bits left over at the end that make no whole byte are dropped.
  if (text.size() * 5 / 8 != kKeyBytes) return std::nullopt;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    int d = base32_digit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(d);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

bool is_valid_public_key(std::span<const uint8_t, kKeyBytes> key) {
  ensure_sodium();
  // The y coordinate must be below the field prime 2^255 - 19, so that each point has one
  // encoding and ids that are compared as bytes name each computer once.
  const bool top_all_ones = (key[31] & 0x7f) == 0x7f &&
                            std::all_of(key.begin() + 1, key.begin() + 31, [](uint8_t b) { return b == 0xff; });
  if (top_all_ones && key[0] >= 0xed) return false;
  // y = 1 and y = p - 1 give x = 0, which has no negative: the sign bit must be clear.
  const bool sign = (key[31] & 0x80) != 0;
  if (sign) {
    const bool y_is_one = key[0] == 1 && std::all_of(key.begin() + 1, key.begin() + 31, [](uint8_t b) { return b == 0; }) &&
                          (key[31] & 0x7f) == 0;
    const bool y_is_p_minus_one = top_all_ones && key[0] == 0xec;
    if (y_is_one || y_is_p_minus_one) return false;
  }
  // Whether the point decompresses (x exists for this y): libsodium's point addition
  // decompresses both operands and refuses one that is not on the curve. Unlike
  // crypto_core_ed25519_is_valid_point it accepts points outside the prime-order subgroup,
  // which are still public keys that decompress.
  static const Bytes32 base = [] {
    Bytes32 b{};
    b[0] = 0x58;
    for (size_t i = 1; i < kKeyBytes; ++i) b[i] = 0x66;
    return b;
  }();
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, key.data(), base.data()) == 0;
}

std::optional<Bytes32> decode_id(std::string_view text) {
  auto key = decode(text);
  if (!key || !is_valid_public_key(*key)) return std::nullopt;
  return key;
}

std::string to_hex(std::span<const uint8_t, kKeyBytes> bytes) { return hex::lower(bytes); }

std::string_view short_(std::string_view id) {
  size_t i = 0;
  for (int chars = 0; chars < 10 && i < id.size(); ++chars) utf8::next(id, i);
  return id.substr(0, i);
}

std::optional<std::string> canonical(std::string_view text) {
  auto key = decode_id(text);
  if (!key) return std::nullopt;
  return to_hex(*key);
}

std::optional<std::string> canonical_or_kept(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto c = canonical(*text)) return c;
  return text;
}

std::string pairing_words(std::string_view a, std::string_view b) {
  ensure_sodium();
  auto bytes_of = [](std::string_view text) {
    if (auto key = decode_id(text)) return std::string(key->begin(), key->end());
    return std::string(text);
  };
  std::string first = bytes_of(a), second = bytes_of(b);
  // string_view compares like memcmp (unsigned bytes), and a prefix sorts first.
  if (std::string_view(second) < std::string_view(first)) std::swap(first, second);

  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto feed = [&](std::string_view s) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  auto feed_len = [&](size_t n) {
    const auto v = static_cast<uint32_t>(n);
    const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    crypto_hash_sha256_update(&st, be, 4);
  };
  feed(kPairingLabel);
  feed(std::string_view("\0", 1));
  feed_len(first.size());
  feed(first);
  feed_len(second.size());
  feed(second);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);

  const auto& words = pairing_word_list();
  return fmt::format("{} {} {} {}", words[digest[0]], words[digest[1]], words[digest[2]], words[digest[3]]);
}

// ---- Storage ----

Status write_private(const fs::path& path, std::string_view bytes) { return files::write_atomic(path, bytes, 0600); }

Result<Identity> write_key_file(const fs::path& folder, const fs::path& path, const Identity& key) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec));
  std::string text = key_text(key);
  WipeOnExit wipe{text};
  text += '\n';
  // A temporary file of its own, removed when anything fails: it holds the secret.
  files::WriteOptions options;
  options.mode = 0600;
  auto written = files::write_atomic_steps(path, text, options);
  if (written) return key;
  auto& f = written.error();
  switch (f.step) {
    case files::WriteStep::Create:
      if (f.temp.empty()) return fail(std::move(f.error));
      [[fallthrough]];
    case files::WriteStep::Write:
    case files::WriteStep::Sync:
    case files::WriteStep::BeforeRename:
      return fail(std::move(f.error).context(fmt::format("writing {}", f.temp.string())));
    case files::WriteStep::Rename:
      return fail(std::move(f.error).context(fmt::format("moving the key into {}", path.string())));
    case files::WriteStep::SyncFolder:
      // The key is in place; only its folder's flush failed.
      log::warn(kTarget, "{} is written, but its folder could not be flushed: {}", path.string(), f.error);
      return key;
  }
  return fail(std::move(f.error));
}

Result<Identity> load_or_create_file(const fs::path& folder) {
  const fs::path path = key_file(folder);
  // Left by a process that died while writing the key; each holds a secret.
  files::remove_stale_temps(path);
  auto read = read_key_file(path);
  if (!read) return fail(std::move(read.error()));
  if (*read) return std::move(**read);
  return write_key_file(folder, path, Identity::generate());
}

Result<Identity> load_or_create(const fs::path& folder, const IsDefaultDir& is_default_dir) {
  if (!is_default_dir(folder)) return load_or_create_file(folder);

  const fs::path path = key_file(folder);
  files::remove_stale_temps(path);
  auto chain = keychain::current();
  auto got = chain->get(keychain::kService, keychain::kSecretKeyAccount);
  if (got) {
    auto secret = key_from_stored(got->view());
    if (!secret) return fail("the key in the keychain is not a key");
    auto key = Identity::from_secret_key(*secret);
    sodium_memzero(secret->data(), secret->size());
    return key;
  }
  switch (got.error().status) {
    case keychain::Status::NotFound:
      break;
    case keychain::Status::Unavailable:
      if (!file_exists(path) && seal::ever_sealed(folder)) {
        // The keychain served this folder before, so the key is there: a new one made now
        // would break every pairing.
        return failf("the keychain would not give {} ({})", keychain::kSecretKeyAccount, got.error().description);
      }
      // No secret store on this desktop at all: the key file serves, as in any other folder. A
      // keychain not asked because of an earlier refusal says so itself, once.
      if (!got.error().settled)
        log::info(kTarget, "no keychain answers ({}); this computer's key is kept in {}", got.error().description,
                  path.string());
      return load_or_create_file(folder);
    case keychain::Status::Other: {
      Error refused(
          fmt::format("the keychain would not give {} ({})", keychain::kSecretKeyAccount, got.error().description));
      if (!file_exists(path)) return fail(std::move(refused));
      log::warn(kTarget, "{:#}; using the key file this run", refused);
      return load_or_create_file(folder);
    }
  }

  auto read = read_key_file(path);
  if (!read) return fail(std::move(read.error()));
  const bool had_file = read->has_value();
  Identity key = had_file ? std::move(**read) : Identity::generate();

  std::string text = key_text(key);
  WipeOnExit wipe{text};
  bool kept = false;
  if (chain->set(keychain::kService, keychain::kSecretKeyAccount, text)) {
    auto back = read_back(*chain);
    kept = back && same_secret(back->secret_key(), key.secret_key());
  }
  if (kept) {
    std::error_code ec;
    if (fs::remove(path, ec))
      log::info(kTarget, "this computer's key is in the keychain now, and its file is gone");
    else if (ec)
      log::warn(kTarget, "the key is in the keychain, but {} could not be removed: {}", path.string(), ec.message());
    return key;
  }
  log::warn(kTarget, "the keychain would not keep this computer's key; keeping it in {}", path.string());
  if (!file_exists(path)) return write_key_file(folder, path, key);
  return key;
}

Result<Identity> load_or_create(const fs::path& folder) { return load_or_create(folder, config::is_default_dir); }

}  // namespace marrowvane_core::identity
