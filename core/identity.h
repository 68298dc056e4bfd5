// This computer's identity: its lasting Ed25519 key pair, kept in the keychain or, where the
// keychain cannot serve, in `secret.key`; and the texts that name computers everywhere else:
// canonical peer ids, their short form, and the pairing words two computers compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::identity {

namespace fs = std::filesystem;

inline constexpr size_t kKeyBytes = 32;
using Bytes32 = std::array<uint8_t, kKeyBytes>;

// The name of the key file in the configuration folder.
inline constexpr std::string_view kKeyFileName = "secret.key";

// An Ed25519 key pair. The secret half is wiped from memory when the identity is let go
// (each copy wipes its own; a moved-from identity holds no key).
class Identity {
 public:
  // The pair of a 32-byte secret key (the Ed25519 seed).
  static Identity from_secret_key(std::span<const uint8_t, kKeyBytes> secret_key);
  // A new pair from the system's secure random source.
  static Identity generate();

  Identity(const Identity& other);
  Identity(Identity&& other) noexcept;
  Identity& operator=(const Identity& other);
  Identity& operator=(Identity&& other) noexcept;
  ~Identity();

  // The 32-byte public key.
  std::span<const uint8_t, kKeyBytes> public_key() const { return std::span<const uint8_t, kKeyBytes>(pk_); }
  // The 32-byte secret key (Ed25519 seed): what the key file and the keychain keep, and what
  // TLS libraries import as the raw private key.
  std::span<const uint8_t, kKeyBytes> secret_key() const {
    return std::span<const uint8_t, kKeyBytes>(sk_.data(), kKeyBytes);
  }
  // libsodium's 64-byte form of the secret key (the seed followed by the public key), for
  // signing with crypto_sign_*.
  std::span<const uint8_t, 64> expanded_secret_key() const { return std::span<const uint8_t, 64>(sk_); }

  // The canonical peer id: the public key as 64 lower-case hexadecimal characters.
  std::string id() const;

  // Same secret key (compared in constant time).
  bool operator==(const Identity& other) const;

 private:
  Identity() = default;
  void wipe() noexcept;

  std::array<uint8_t, 64> sk_{};
  Bytes32 pk_{};
};

// Whether a folder is the default per-user configuration folder: only there does the
// keychain hold the key. The settings module supplies it (config::is_default_dir).
using IsDefaultDir = std::function<bool(const fs::path& folder)>;

// Loads this computer's identity from the keychain or the key file in `folder`, moving a key
// file into the keychain where it can, or makes and stores a new one. The keychain is the
// process's current one (keychain::current()) and is used only for the default folder.
// Blocking: it touches the keychain and the file system.
Result<Identity> load_or_create(const fs::path& folder);
// The same, with the test for the default folder given (config::is_default_dir above).
Result<Identity> load_or_create(const fs::path& folder, const IsDefaultDir& is_default_dir);

// The same with the keychain left out: the key lives in `folder`'s `secret.key`.
Result<Identity> load_or_create_file(const fs::path& folder);

// Writes the key text and a line feed to `path` (the key file in `folder`) with owner-only
// permissions, through a temporary file and a rename. Returns the key.
Result<Identity> write_key_file(const fs::path& folder, const fs::path& path, const Identity& key);

// Writes a private file: permission bits 0600, flushed to permanent storage, replacing the
// file atomically. Used for other private files of the core too.
Status write_private(const fs::path& path, std::string_view bytes);

// Reads a key text or an id text: exactly 64 characters are lower-case hexadecimal, any other
// length RFC 4648 Base32 without padding in either case. None unless that gives 32 bytes.
std::optional<Bytes32> decode(std::string_view text);
// Whether 32 bytes are the canonical encoding of a point on the Ed25519 curve.
bool is_valid_public_key(std::span<const uint8_t, kKeyBytes> key);
// Reads an id text into the public key it names; none when it names none.
std::optional<Bytes32> decode_id(std::string_view text);
// 32 bytes as 64 lower-case hexadecimal characters.
std::string to_hex(std::span<const uint8_t, kKeyBytes> bytes);

// The first 10 characters (not bytes) of an id text, for logs and user texts; the whole text
// when it is shorter. Does not check that the text is an id.
std::string_view short_(std::string_view id);
// The canonical peer id of a typed or received id, or none when it names no public key.
// The text is not trimmed.
std::optional<std::string> canonical(std::string_view text);
// None for none; the canonical form when there is one; otherwise the text unchanged.
std::optional<std::string> canonical_or_kept(const std::optional<std::string>& text);

// The four words two computers show side by side while they pair; the same for both orders.
std::string pairing_words(std::string_view a, std::string_view b);
// The 256 words, in alphabetical order; a byte picks one.
const std::array<std::string_view, 256>& pairing_word_list();
// The label hashed in front of the two ids (26 characters).
inline constexpr std::string_view kPairingLabel = "marrowvane pairing words 1";
static_assert(kPairingLabel.size() == 26);

}  // namespace marrowvane_core::identity
