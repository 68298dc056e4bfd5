/*
 * Computes and checks an HMAC-SHA256 seal over the bytes of config.json with libsodium, and keeps
 * a process-wide registry of seal keys by configuration folder. register_folder fills the registry
 * at load. seal_config later looks the folder up under the registry's mutex: it refuses when the
 * folder is marked failed, does nothing without a key, and otherwise calls write_seal. The seal
 * file holds two digest lines, and check accepts either one. Folders are matched lexically through
 * same_folder.
 */
#include "core/seal.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/files.h"
#include "core/hex.h"

namespace marrowvane_core::seal {

namespace {

void ensure_sodium() {
  // The function-local static runs sodium_init once, even across threads. Both 0 and 1 (already
  // initialised) count as ready, and a failure aborts on every call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    fmt::print(stderr, "libsodium could not be initialised\n");
    std::abort();
  }
}

// Strict lower-case hexadecimal: anything else (upper case included) is not a digest.
std::optional<Digest> from_hex(std::string_view s) {
  Digest d{};
  if (!hex::read_lower(s, d)) return std::nullopt;
  return d;
}

// The entries are scanned linearly with same_folder. register_folder erases a folder's old entries
// first, so each folder appears at most once in each vector.
struct Registry {
  std::mutex mu;
  std::vector<std::pair<fs::path, Key>> keys;
  // Folders that are not written, with the reason.
  std::vector<std::pair<fs::path, std::string_view>> failed;
  // How each registered folder's key was found.
  std::vector<std::pair<fs::path, KeyState>> states;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Folders compare component by component: "a//b/" is "a/b".
bool same_folder(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "a//b/" normalises to "a/b/", whose filename is empty, so it is cut to "a/b". The root "/"
    // is kept. The match is lexical only, so a relative path and its absolute form differ.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return norm(a) == norm(b);
}

}  // namespace

// Each copy wipes its own bytes when it is destroyed.
Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

Key Key::random() {
  ensure_sodium();
  std::array<uint8_t, kKeySize> b{};
  randombytes_buf(b.data(), b.size());
  Key k(b);
  // The stack copy of the random bytes is wiped once the Key holds them.
  sodium_memzero(b.data(), b.size());
  return k;
}

std::optional<Key> Key::from_bytes(std::string_view bytes) {
  // The length must be exactly 32; 31 or 33 bytes give none.
  if (bytes.size() != kKeySize) return std::nullopt;
  std::array<uint8_t, kKeySize> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  Key k(b);
  sodium_memzero(b.data(), b.size());
  return k;
}

Digest hmac_sha256(const Key& key, std::string_view bytes) {
  ensure_sodium();
  Digest out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.bytes().data(), key.bytes().size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  // The HMAC state holds material derived from the key, so it is wiped before returning.
  sodium_memzero(&st, sizeof st);
  return out;
}

std::string to_hex(const Digest& d) { return hex::lower(d); }

fs::path seal_path(const fs::path& folder) { return folder / "config.json.seal"; }

bool ever_sealed(const fs::path& folder) {
  std::error_code ec;
  // symlink_status makes a dangling link count as sealed. Any error other than absence yields
  // file_type::none, which also counts as sealed.
  return fs::symlink_status(seal_path(folder), ec).type() != fs::file_type::not_found;
}

bool check(const Key& key, std::string_view bytes, std::string_view seal_text) {
  Digest want = hmac_sha256(key, bytes);
  std::string_view rest = seal_text;
  // At most two lines are read. "D1\nD0\n" is tried as D1 and then as D0, and empty text gives
  // false.
  for (int line = 0; line < 2 && !rest.empty(); ++line) {
    size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto got = from_hex(ascii::trim(text, ascii::kSpaces));
    // Compared in full, in constant time.
    if (got && sodium_memcmp(got->data(), want.data(), want.size()) == 0) return true;
  }
  return false;
}

Status write_seal(const fs::path& folder, const Key& key, std::string_view bytes) {
  fs::path path = seal_path(folder);
  std::string previous;
  // A missing or unreadable seal leaves previous empty. The file is then written as "digest\n\n".
  if (auto old = files::read(path)) {
    std::string_view text = *old;
    size_t end = text.find_first_of("\r\n");
    previous = std::string(text.substr(0, end));
  }
  std::string digest = to_hex(hmac_sha256(key, bytes));
  // Sealing the same bytes again changes nothing, so the second line keeps the digest before them.
  if (previous == digest) return {};
  files::WriteOptions options;
  // The old first line moves down, and any older second line is dropped, so the bytes sealed one
  // write earlier still pass check.
  auto s = files::write_atomic_steps(path, fmt::format("{}\n{}\n", digest, previous), options);
  if (s) return {};
  auto& f = s.error();
  // Creation errors name the temporary file when its path is known, and rename errors name the
  // destination. Every other step returns the error without added context.
  switch (f.step) {
    case files::WriteStep::Create:
      if (f.temp.empty()) break;
      return fail(std::move(f.error).context(fmt::format("writing {}", f.temp.string())));
    case files::WriteStep::Rename:
      return fail(std::move(f.error).context(fmt::format("moving the seal into {}", path.string())));
    default:
      break;
  }
  return fail(std::move(f.error));
}

Status seal_config(const fs::path& folder, std::string_view bytes) {
  std::optional<Key> key;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [f, reason] : r.failed)
      if (same_folder(f, folder)) return fail(std::string(reason));
    for (const auto& [f, k] : r.keys)
      if (same_folder(f, folder)) key = k;
  }
  if (!key) return {};
  return write_seal(folder, *key, bytes);
}

void SealKeys::register_folder(const fs::path& folder, KeyState state, const std::optional<Key>& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Old entries for the folder are removed from all three vectors before the new state is added,
  // so a re-registration replaces rather than accumulates.
  std::erase_if(r.keys, [&](const auto& e) { return same_folder(e.first, folder); });
  std::erase_if(r.failed, [&](const auto& f) { return same_folder(f.first, folder); });
  std::erase_if(r.states, [&](const auto& e) { return same_folder(e.first, folder); });
  r.states.emplace_back(folder, state);
  // Made or Read without a key registers no key, and None records only the state, so seal_config
  // then writes nothing.
  if ((state == KeyState::Made || state == KeyState::Read) && key) r.keys.emplace_back(folder, *key);
  else if (state == KeyState::Failed) r.failed.emplace_back(folder, kFailedText);
  else if (state == KeyState::Held) r.failed.emplace_back(folder, kHeldText);
  else if (state == KeyState::Unkept) r.failed.emplace_back(folder, kUnkeptText);
}

std::optional<Key> SealKeys::key_for(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Returns a copy of the key, which wipes its own bytes when it goes.
  for (const auto& [f, k] : r.keys)
    if (same_folder(f, folder)) return k;
  return std::nullopt;
}

bool SealKeys::failed(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& f : r.failed)
    if (same_folder(f.first, folder)) return true;
  return false;
}

std::optional<std::string_view> SealKeys::refusal(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // The reason views one of the inline constexpr texts, which live for the whole program.
  for (const auto& [f, reason] : r.failed)
    if (same_folder(f, folder)) return reason;
  return std::nullopt;
}

KeyState SealKeys::state(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [f, st] : r.states)
    if (same_folder(f, folder)) return st;
  return KeyState::None;
}

}  // namespace marrowvane_core::seal
