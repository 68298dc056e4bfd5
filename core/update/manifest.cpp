/*
 * Finds, fetches, checks and reads the signed update manifest, and refuses an older manifest
 * served again. manifest_urls gives the manifest address and its ".sig" companion.
 * fetch_manifest_body runs fetch_manifest_body_now on the Updates lane, capping each body at
 * kMaxManifestBytes. verify_with checks the Ed25519 signature over the exact fetched bytes before
 * read_manifest parses the JSON, so unsigned text is never read. not_replayed compares the
 * manifest's published time, parsed by parse_rfc3339, with the one stored at the path seen_record
 * gives, and that path exists only for the built-in address.
 */
#include "core/update/manifest.h"

#include <sodium.h>

#include <charconv>
#include <system_error>

#include "core/hex.h"
#include "core/http/http.h"
#include "core/async/pool.h"
#include "core/config/config.h"
#include "core/files.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/protocol/base64.h"
#include "core/update/trust.h"
#include "core/utf8.h"
#include "marrowvane_update_settings.h"

namespace marrowvane_core::update {

// A non-empty test key replaces the build's key.
std::string_view release_key() {
  const auto test_key = test_release_key();
  return test_key.empty() ? std::string_view(MARROWVANE_RELEASE_KEY_HEX) : test_key;
}
std::string_view built_in_manifest_url() { return MARROWVANE_UPDATE_MANIFEST_ADDRESS; }
std::string_view download_page_url() { return MARROWVANE_DOWNLOAD_PAGE_ADDRESS; }

// The override is trimmed first, and a blank one falls back to the built-in address; either way
// the signature is fetched from the same address with ".sig" appended.
ManifestUrls manifest_urls(std::optional<std::string_view> override_url) {
  if (override_url) {
    auto address = utf8::trim(*override_url);
    if (!address.empty()) {
      log::info(kTarget, "looking for updates at {}, as {} says", address, "MARROWVANE_UPDATE_MANIFEST");
      return {std::string(address), fmt::format("{}.sig", address)};
    }
  }
  return {std::string(built_in_manifest_url()), fmt::format("{}.sig", built_in_manifest_url())};
}

Result<std::string> fetch_manifest_body_now(http::HttpClient& client, const std::string& url,
                                            std::chrono::milliseconds limit) {
  std::string body;
  http::HttpRequest request{"GET", url, {}, {}};
  request.timeout = limit;
  // A 4xx or 5xx status fails before any body is read. So does a Content-Length above
  // kMaxManifestBytes or one too large for uint64_t. A length that does not parse is ignored here
  // and left to the body limit below.
  request.on_head = [&](const http::HttpReply& head) -> Status {
    if (head.status >= 400 && head.status <= 599) return failf("{} answered {}", url, http::status_line(head.status));
    if (auto length = head.header("content-length")) {
      uint64_t n = 0;
      auto text = utf8::trim(*length);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if ((ec == std::errc() && end == text.data() + text.size() && n > kMaxManifestBytes) ||
          ec == std::errc::result_out_of_range)
        return failf("{} is more than a manifest", url);
    }
    return {};
  };
  // Checking before appending keeps the body at or under kMaxManifestBytes.
  request.on_body = [&](std::string_view piece) -> Status {
    if (body.size() + piece.size() > kMaxManifestBytes) return failf("{} returned more than a manifest", url);
    body.append(piece);
    return {};
  };
  auto reply = client.send_now(request);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  return body;
}

async::Task<Result<std::string>> fetch_manifest_body(std::shared_ptr<http::HttpClient> client, std::string url,
                                                     std::chrono::milliseconds limit) {
  // The task owns the client's shared_ptr and the URL, so both outlive the caller while the fetch
  // blocks on the Updates lane.
  co_return co_await async::blocking(async::Lane::Updates, [client = std::move(client), url = std::move(url), limit]() {
    return fetch_manifest_body_now(*client, url, limit);
  });
}

namespace {

Status read_json_artifacts(const json::Value& v, std::map<std::string, Artifact>& out) {
  return json::Codec<std::map<std::string, Artifact>>::read(v, out);
}

// Lower-case hexadecimal only, two digits a byte.
Result<std::string> manifest_key_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  std::string out;
  // Every character is checked before any is converted, so the error names the first bad one.
  for (size_t i = 0; i < text.size(); ++i)
    if (hex::lower_digit_value(text[i]) < 0) return failf("Invalid character '{}' at position {}", text[i], i);
  // Each pair becomes one byte, high digit first: "0a" gives 0 * 16 + 10 = 10.
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(hex::lower_digit_value(text[i]) * 16 + hex::lower_digit_value(text[i + 1])));
  return out;
}

}  // namespace

Status read_json(const json::Value& v, Manifest& out);

Status read_json(const json::Value& v, Manifest& out) {
  // Fields go into a fresh Manifest, with notes preset to the download page. They reach `out` only
  // after all of them read, so a failed read leaves `out` as it was.
  Manifest m;
  m.notes = std::string(download_page_url());
  auto s = json::RecordReader(v, "struct Manifest")
               .field("version", m.version)
               .field_or("notes", m.notes)
               .field_or("published", m.published)
               .field_with("artifacts", m.artifacts, &read_json_artifacts)
               .finish();
  if (!s) return s;
  out = std::move(m);
  return {};
}

Result<Manifest> read_manifest(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  Manifest m;
  if (auto s = read_json(*v, m); !s) return tl::unexpected(std::move(s.error()));
  return m;
}

Result<Manifest> verify_with(std::string_view key_hex, std::string_view manifest, std::string_view signature) {
  // sodium_init runs once, on the first call, through a function-local static whose initialisation
  // C++ makes thread-safe; its result holds for every later call.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return fail("the signature library did not start");
  auto key = manifest_key_bytes(key_hex);
  if (!key) return fail(key.error().context("a built-in public key is not hex"));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail("a built-in public key is not 32 bytes");
  if (key->find_first_not_of('\0') == std::string::npos)
    return fail("this build has no release key, so updates cannot be verified");
  const auto* key_data = reinterpret_cast<const unsigned char*>(key->data());
  if (crypto_core_ed25519_is_valid_point(key_data) != 1)
    return fail(Error("the key is not a point on the curve").context("a built-in public key is not valid"));
  // UTF-8 is checked first because trim decodes by character; trimming then drops surrounding
  // White_Space, such as a trailing newline, before base64 decoding.
  if (!utf8::is_valid(signature))
    return fail(Error("the bytes are not valid UTF-8").context("the signature is not text"));
  auto decoded = protocol::base64_decode(utf8::trim(signature));
  if (!decoded) return fail(decoded.error().context("the signature is not base64"));
  if (decoded->size() != crypto_sign_BYTES) return fail("the signature is not 64 bytes");
  // The signature covers the manifest exactly as fetched, untrimmed, and only after it matches is
  // the JSON parsed.
  if (crypto_sign_verify_detached(decoded->data(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                  manifest.size(), key_data) != 0)
    return fail("the manifest is not signed by the release key");
  auto read = read_manifest(manifest);
  if (!read) return fail(read.error().context("the manifest is signed but not readable"));
  return read;
}

Result<Manifest> verify(std::string_view manifest, std::string_view signature) {
  return verify_with(release_key(), manifest, signature);
}

std::optional<fs::path> seen_record(std::string_view manifest_url, const std::optional<fs::path>& config_dir) {
  // Only the built-in address with a known configuration folder has a record; for an overridden
  // address not_replayed checks nothing.
  if (manifest_url != built_in_manifest_url() || !config_dir) return std::nullopt;
  return *config_dir / kSeenFileName;
}

std::optional<fs::path> seen_record(std::string_view manifest_url) {
  return seen_record(manifest_url, config::Config::dir());
}

// A published time earlier than the stored one fails. An equal one passes without being written
// again. A later one, or the first one seen, passes and is stored. A manifest whose date does not
// parse passes only while nothing is stored.
Status not_replayed(std::string_view published, const std::optional<fs::path>& seen) {
  if (!seen) return {};
  const auto text = utf8::trim(published);
  const auto m = parse_rfc3339(text);
  std::optional<Moment> s;
  // A failed read or stored text that does not parse leaves s empty, as if nothing were stored.
  if (auto stored = files::read(*seen, kMaxManifestBytes)) s = parse_rfc3339(utf8::trim(*stored));
  if (!m) {
    if (s) return failf("the manifest says no date, and one published {} was already read here", show(*s));
    return {};
  }
  if (s) {
    // compare ignores the offset, so 10:00+02:00 equals 08:00Z on the same day.
    int c = m->compare(*s);
    if (c < 0)
      return failf("the manifest was published {}, before the one already read here ({}); it is not believed",
                   published, show(*s));
    if (c == 0) return {};
  }
  std::error_code ec;
  // Stores the trimmed text with mode 0600, creating the folder first; a failure to create or
  // write is only logged, and the manifest still passes.
  fs::create_directories(seen->parent_path(), ec);
  Status written = ec ? Status(fail(Error::from_code(ec))) : files::write_atomic(*seen, text, 0600);
  if (!written) log::warn(kTarget, "could not remember the manifest's date in {}: {}", seen->string(), written.error());
  return {};
}

// ---- RFC 3339 ----

namespace {

bool digits_at(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t civil_day_number(int64_t y, int m, int d) {
  // Counts years from March so a leap day ends its year; 400-year eras keep it exact before year
  // 0. Trace 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135,080, and 4 * 146,097 + 135,080 -
  // 719,468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int month_length(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

int Moment::compare(const Moment& o) const {
  if (seconds != o.seconds) return seconds < o.seconds ? -1 : 1;
  if (nanos != o.nanos) return nanos < o.nanos ? -1 : 1;
  return 0;
}

std::optional<Moment> parse_rfc3339(std::string_view s) {
  Moment m;
  if (!digits_at(s, 0, 4, m.year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, m.month) || s[7] != '-' ||
      !digits_at(s, 8, 2, m.day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits_at(s, 11, 2, m.hour) || s[13] != ':' || !digits_at(s, 14, 2, m.minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, m.second))
    return std::nullopt;
  // A second of 60 is accepted as a leap second, and the day is bounded by month_length, so
  // 2023-02-29 fails.
  if (m.month < 1 || m.month > 12 || m.day < 1 || m.day > month_length(m.year, m.month) || m.hour > 23 ||
      m.minute > 59 || m.second > 60)
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t first = i;
    uint64_t nanos = 0;
    int kept = 0;
    // Digits past the ninth are read but dropped, and fewer than nine are padded: ".5" keeps 5 and
    // becomes 500,000,000 nanoseconds.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + static_cast<uint64_t>(s[i] - '0');
        ++kept;
      }
      ++i;
    }
    if (i == first) return std::nullopt;
    while (kept++ < 9) nanos *= 10;
    m.nanos = static_cast<uint32_t>(nanos);
  }
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    if (!digits_at(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits_at(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    m.offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int second = m.second;
  // A leap second is the last second of its minute held a second longer.
  if (second == 60) {
    second = 59;
    m.nanos += 1'000'000'000;
  }
  // The offset is subtracted to reach UTC: "2024-05-01T10:00:00+02:00" gives 08:00 UTC that day.
  m.seconds = civil_day_number(m.year, m.month, m.day) * 86400 + m.hour * 3600 + m.minute * 60 + second -
              static_cast<int64_t>(m.offset_minutes) * 60;
  return m;
}

std::string show(const Moment& m) {
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", m.year, m.month, m.day, m.hour, m.minute, m.second);
  uint32_t frac = m.nanos % 1'000'000'000;
  if (frac != 0) {
    // The fraction is shortened to 3, 6 or 9 digits: 500,000,000 shows as ".500", and 1,500 shows
    // as ".000001500".
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  int off = m.offset_minutes < 0 ? -m.offset_minutes : m.offset_minutes;
  out += fmt::format(" {}{:02}:{:02}", m.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return out;
}

}  // namespace marrowvane_core::update
