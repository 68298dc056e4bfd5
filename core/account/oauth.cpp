/*
 * Turns random bytes and SHA-256 digests into unpadded base64url text for the browser sign-in,
 * builds the small HTML page the browser is left on, and splits, percent-encodes and decodes query
 * text. query_params runs decode on each name and value, and decode hands its bytes to lossy, so
 * every string it returns is valid UTF-8. Apart from the random source, these functions are pure.
 */
#include "core/account/oauth.h"

#include <sodium.h>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/utf8.h"

namespace marrowvane_core::account::oauth {

namespace {

std::string base64url(const unsigned char* bytes, size_t n) {
  // The length libsodium gives counts a terminating NUL, so the string is cut back to the
  // characters actually written; 32 bytes give 43 characters.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string lossy(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  for (size_t i = 0; i < bytes.size();) utf8::append(out, utf8::next(bytes, i));
  return out;
}

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  // sodium_init may be called again and again; only a negative result means the library cannot be
  // used, and then no token is made.
  if (sodium_init() < 0) abort();
  randombytes_buf(bytes, sizeof bytes);
  return base64url(bytes, sizeof bytes);
}

std::string challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

std::string page(std::string_view title, std::string_view text) {
  // {0} appears twice, once as the tab title and once as the heading.
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>{0}</title><body style=\"font:16px/1.5 "
      "system-ui,-apple-system,Segoe UI,sans-serif;display:grid;place-items:center;height:100vh;margin:0;"
      "background:#0f1115;color:#e6e8ee\"><main style=\"text-align:center\"><h1 style=\"font-size:20px;margin:0 0 "
      "8px\">{0}</h1><p style=\"margin:0;opacity:.7\">{1}</p></main>",
      title, text);
}

std::vector<std::pair<std::string, std::string>> query_params(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped: "a=1&&b" gives ("a","1") and ("b","").
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) out.emplace_back(decode(piece), std::string());
    else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
  }
  return out;
}

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on unsigned bytes, so a byte above 127 prints as two hex digits: "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex::is_digit(text[i + 1]) && hex::is_digit(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex::digit_value(text[i + 1]) * 16 + hex::digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoded bytes may not be valid UTF-8 (for example "%FF"), and lossy repairs them.
  return lossy(bytes);
}

}  // namespace marrowvane_core::account::oauth
