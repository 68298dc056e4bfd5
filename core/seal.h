// The settings seal: a keyed digest of the bytes of config.json that this program wrote, kept
// in config.json.seal, so that an edit made by anything else is noticed at the next start.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::seal {

namespace fs = std::filesystem;

inline constexpr size_t kKeySize = 32;
using Digest = std::array<uint8_t, 32>;

// A seal key. The bytes are wiped when it is let go; it is never written to a file or a log.
class Key {
 public:
  Key() = default;
  explicit Key(const std::array<uint8_t, kKeySize>& bytes) : bytes_(bytes) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();
  // 32 bytes from the system's random source.
  static Key random();
  // Exactly 32 bytes, else none.
  static std::optional<Key> from_bytes(std::string_view bytes);
  const std::array<uint8_t, kKeySize>& bytes() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// HMAC-SHA256 as published.
Digest hmac_sha256(const Key& key, std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string to_hex(const Digest& d);

// `config.json.seal` and its temporary sibling in a configuration folder.
fs::path seal_path(const fs::path& folder);

// Whether the first or second line of the seal text is the digest of the bytes.
bool check(const Key& key, std::string_view bytes, std::string_view seal_text);

// Writes "{new digest}\n{previous first line}\n" to config.json.seal through a temporary
// file; writes nothing when the first line already holds the new digest.
Status write_seal(const fs::path& folder, const Key& key, std::string_view bytes);

// Seals the bytes about to become config.json in the folder: with the folder's key when one
// was registered, not at all for a folder without a seal, and refused for a folder whose
// keychain failed at start.
Status seal_config(const fs::path& folder, std::string_view bytes);

// How the seal key of a folder was found at load. Held: no keychain answers, but an earlier run
// sealed the folder; its file is not replaced unsealed, so that the seal still vouches for it
// when the keychain is back. Unkept: the keychain answers but would not keep a new key, in a
// folder an earlier run sealed; its file is not replaced either.
enum class KeyState : uint8_t { None, Made, Read, Failed, Held, Unkept };

// Why seal_config refuses to write for a Failed, Held or Unkept folder.
inline constexpr std::string_view kFailedText =
    "the keychain could not be read at start, and the config is not written unsealed";
inline constexpr std::string_view kHeldText =
    "no keychain answered at start, and the config it sealed is not written over unsealed";
inline constexpr std::string_view kUnkeptText =
    "the keychain would not keep the config's seal key at start, and the config an earlier run sealed is not "
    "written over unsealed: make a default keyring in the desktop's passwords app, or remove config.json.seal to "
    "keep the config unsealed, then start Marrowvane again";

// Whether a seal file was ever written in the folder (one is there, even as a broken link).
bool ever_sealed(const fs::path& folder);

// The process-wide registry of seal keys by configuration folder.
class SealKeys {
 public:
  // Replaces what is known about the folder: Made and Read register the key, Failed marks
  // the folder so that nothing is written unsealed, as do Held and Unkept (each with its own
  // text), None leaves it without a seal.
  static void register_folder(const fs::path& folder, KeyState state, const std::optional<Key>& key);
  // The folder's key, if one is registered.
  static std::optional<Key> key_for(const fs::path& folder);
  static bool failed(const fs::path& folder);
  // Why config.json in the folder is not written this run; none when it is.
  static std::optional<std::string_view> refusal(const fs::path& folder);
  // How the folder's key was found at load; None for a folder never registered.
  static KeyState state(const fs::path& folder);
};

}  // namespace marrowvane_core::seal
