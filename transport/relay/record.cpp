/*
 * Builds, signs, parses and checks address records, and gives a key's DNS label. make_record
 * formats the fields, signs context, key and body with Ed25519, and appends the Base64 signature.
 * read_record verifies that signature against the caller's key before reading any field, and
 * is_fresh then judges the record's time. is_outside_address filters addresses on both sides, so a
 * record never yields LAN addresses.
 */
#include "transport/relay/record.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "transport/relay/link.h"
#include "transport/relay/url.h"

namespace marrowvane_transport::relay {

using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;

namespace {

// Records made this far ahead of the reader's clock still count: clocks differ a little.
constexpr uint64_t kAheadAllowed = 300;

// The signed message is context, then key, then body, so a record signed for one key fails
// verification under any other.
std::vector<uint8_t> signed_bytes(const Key& key, std::string_view body) {
  std::vector<uint8_t> out(kRecordContext.begin(), kRecordContext.end());
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

bool is_outside_address(const SocketAddr& a) {
  if (a.port == 0) return false;
  const auto& ip = a.ip;
  if (!a.v6) {
    // Rejects a first byte of 0, 10, 127, or 224 and above; the lines below reject 169.254, 172.16
    // to 172.31, 192.168 and 100.64 to 100.127.
    if (ip[0] == 0 || ip[0] == 10 || ip[0] == 127 || ip[0] >= 224) return false;
    if (ip[0] == 169 && ip[1] == 254) return false;
    if (ip[0] == 172 && (ip[1] & 0xf0) == 16) return false;
    if (ip[0] == 192 && ip[1] == 168) return false;
    if (ip[0] == 100 && (ip[1] & 0xc0) == 64) return false;  // shared by carriers' NATs
    return true;
  }
  bool zero_prefix = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; });
  if (zero_prefix) return false;  // unspecified, loopback, IPv4-mapped and -compatible
  if (ip[0] == 0xff) return false;                       // multicast
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
  if ((ip[0] & 0xfe) == 0xfc) return false;              // unique local
  return true;
}

Result<std::string> make_record(const AddressRecord& record, std::span<const uint8_t> secret_key) {
  // A proof for an empty challenge serves only to learn the public key of `secret_key`, which is
  // then checked against the record's.
  auto proof = prove(secret_key, Challenge{}, {});
  if (!proof) return fail(proof.error());
  if (proof->key != record.key) return fail("the record's key is not this secret key's");
  std::string body = fmt::format("mv1 t={}", record.time);
  if (!record.relay.empty()) {
    if (!read_relay_url(record.relay) || record.relay.find(' ') != std::string::npos)
      return failf("{} is not a relay URL", record.relay);
    body += " r=" + record.relay;
  }
  size_t kept = 0;
  for (const auto& a : record.addresses) {
    // LAN addresses do not count towards kMaxCandidates; only kept ones do.
    if (!is_outside_address(a) || kept == kMaxCandidates) continue;
    body += " a=" + a.to_string();
    ++kept;
  }
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Key pk;
  // Reads 32 bytes as the seed: the whole seed, or the leading half of a 64-byte libsodium secret
  // key.
  crypto_sign_seed_keypair(pk.data(), sk, secret_key.data());
  auto message = signed_bytes(record.key, body);
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  char encoded[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, sig.data(), sig.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  auto text = body + " s=" + encoded;
  if (text.size() > kMaxRecordBytes) return fail("the address record is too long");
  return text;
}

Result<AddressRecord> read_record(std::string_view text, const Key& key) {
  if (text.size() > kMaxRecordBytes) return fail("the address record is too long");
  // The last occurrence is taken, so an earlier " s=" inside the body stays part of the signed
  // content.
  auto at = text.rfind(" s=");
  if (!text.starts_with("mv1 ") || at == std::string_view::npos) return fail("not an address record");
  auto body = text.substr(0, at);
  auto encoded = text.substr(at + 3);
  Signature sig;
  size_t sig_len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(sig.data(), sig.size(), encoded.data(), encoded.size(), nullptr, &sig_len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      sig_len != sig.size() || end != encoded.data() + encoded.size())
    return fail("the address record's signature is unreadable");
  auto message = signed_bytes(key, body);
  if (sodium_init() < 0 || crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) != 0)
    return fail("the address record is not signed by its key");
  AddressRecord record;
  record.key = key;
  bool have_time = false;
  // Drops "mv1 "; an empty field from doubled spaces matches no prefix and is skipped.
  body.remove_prefix(4);
  while (!body.empty()) {
    auto space = body.find(' ');
    auto field = body.substr(0, space);
    body = space == std::string_view::npos ? std::string_view{} : body.substr(space + 1);
    if (field.starts_with("t=")) {
      auto digits = field.substr(2);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), record.time);
      // A second t= fails the record, as a second r= does below; unknown fields are skipped.
      if (ec != std::errc() || p != digits.data() + digits.size() || have_time) return fail("malformed record time");
      have_time = true;
    } else if (field.starts_with("r=")) {
      if (!read_relay_url(field.substr(2)) || !record.relay.empty()) return fail("malformed record relay");
      record.relay = field.substr(2);
    } else if (field.starts_with("a=")) {
      auto a = SocketAddr::parse(field.substr(2));
      // Once kMaxCandidates outside addresses are kept, any further a= field, outside or not,
      // fails the record.
      if (!a || record.addresses.size() == kMaxCandidates) return fail("malformed record address");
      // A signed LAN address is still useless elsewhere: it is dropped, not trusted.
      if (is_outside_address(*a)) record.addresses.push_back(*a);
    }
  }
  if (!have_time) return fail("the address record has no time");
  return record;
}

bool is_fresh(const AddressRecord& record, uint64_t now, std::chrono::seconds max_age) {
  // With now 1000 and a max_age of 900 s: time 1300 still counts, 1301 is too far ahead, and 100
  // is the oldest that passes, since 100 + 900 >= 1000.
  if (record.time > now + kAheadAllowed) return false;
  return record.time + static_cast<uint64_t>(max_age.count()) >= now;
}

std::string key_label(const Key& key) {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  // Bits pile up in a 32-bit word, but at most 12 are pending after each byte, so the bits shifted
  // out are ones already emitted.
  for (uint8_t b : key) {
    bits = (bits << 8) | b;
    have += 8;
    while (have >= 5) {
      out += kDigits[(bits >> (have - 5)) & 31];
      have -= 5;
    }
  }
  // 32 bytes are 256 bits: 51 full digits use 255, and the last bit, shifted up and zero-filled,
  // makes a 52nd.
  if (have > 0) out += kDigits[(bits << (5 - have)) & 31];
  return out;
}

}  // namespace marrowvane_transport::relay
