/*
 * Talks to the Firestore REST API and reads its value formats. Firestore builds document and list
 * URLs under one project's database and sends every request with a bearer token. It remembers each
 * reply's Date header, so server_now can estimate the server clock. Doc reads typed fields out of
 * a document's JSON, Fields builds the typed field map a PATCH sends, and read_reply maps statuses
 * to Error kinds. parse_timestamp reads RFC 3339 times and date_ms reads the three HTTP date
 * forms; both turn them into milliseconds since 1970 through a 128-bit day count, so far-off years
 * are refused rather than wrapped.
 */
#include "core/account/firestore.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/account/oauth.h"
#include "core/ascii.h"

namespace marrowvane_core::account {

namespace {

using I128 = __int128;

// Days from 1970-01-01 to the first of the month (proleptic Gregorian); wide enough that no
// 64-bit year overflows it.
I128 days_from_civil(I128 y, unsigned m) {
  // Counts years from March, so the leap day falls at the end of the year and January and February
  // belong to the previous year. For 1970-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135 080,
  // and 4·146 097 + 135 080 − 719 468 = 0.
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives era -1, not 0.
  I128 era = (y >= 0 ? y : y - 399) / 400;
  I128 yoe = y - era * 400;
  I128 mp = (m + 9) % 12;
  I128 doy = (153 * mp + 2) / 5;
  I128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The 400-year rule: 1900 is not a leap year, 2000 is.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Always returns at least one piece. An empty input gives one empty piece, and splitting "a--b" on
// '-' gives "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s = s.substr(at + 1);
  }
}

// An optional sign (only "+" unless `minus`), then one or more ASCII digits, within 64 bits.
std::optional<int64_t> signed_number(std::string_view s, bool minus) {
  // With minus false, a leading "-" stays in place and plus_digits refuses it.
  bool negative = minus && s.starts_with('-');
  if (negative) s.remove_prefix(1);
  auto digits = plus_digits(s);
  // "-+5" is no number.
  if (!digits || (negative && s.starts_with('+'))) return std::nullopt;
  uint64_t v = *digits;
  if (negative) {
    // A magnitude of 2^63 is allowed because -2^63 is the lowest int64. The unsigned 0 - v wraps
    // to its two's-complement form before the cast.
    if (v > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Totals before 1970 or above INT64_MAX are refused, so every result fits a signed 64-bit
// millisecond count.
std::optional<uint64_t> to_ms(I128 v) {
  if (v < 0 || v > static_cast<I128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// Leading and trailing slashes are removed, so "/users/x/" and "users/x" give the same URL.
std::string trim_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

// At most one leading "+", then at least one digit. The overflow test runs before each step, so
// 18446744073709551615 reads and 18446744073709551616 fails.
std::optional<uint64_t> plus_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Only UTC times ending in "Z" are read; an offset such as "+01:00" fails the first test.
std::optional<uint64_t> parse_timestamp(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  text.remove_suffix(1);
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(text.substr(0, t), '-');
  if (date.size() < 3) return std::nullopt;
  std::array<int64_t, 3> ymd{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = signed_number(date[i], false);
    if (!n) return std::nullopt;
    ymd[i] = *n;
  }
  auto time = text.substr(t + 1);
  auto dot = time.find('.');
  auto hms_text = time.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : time.substr(dot + 1);
  auto hms = split(hms_text, ':');
  if (hms.size() < 3) return std::nullopt;
  std::array<int64_t, 3> clock{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = signed_number(hms[i], true);
    if (!n) return std::nullopt;
    clock[i] = *n;
  }
  auto [year, month, day] = ymd;
  auto [hour, minute, second] = clock;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // Allowing 61 admits a leap second; a seconds value of 60 simply adds 60 000 ms.
  if (hour >= 24 || minute >= 60 || second >= 61) return std::nullopt;
  // Only the first three fraction digits count, padded on the right: ".5" reads as 500 ms,
  // ".123456" as 123 ms.
  std::string ms_text(fraction.substr(0, 3));
  while (ms_text.size() < 3) ms_text.push_back('0');
  auto ms = signed_number(ms_text, true);
  if (!ms) return std::nullopt;
  // Computed wide: a year beyond what 64 bits of milliseconds hold is refused, not wrapped.
  I128 days = days_from_civil(year, static_cast<unsigned>(month)) + (day - 1);
  // For example, 1970-01-02T00:00:01.5Z gives days 1 and a total of 86 400 000 + 1000 + 500 = 86
  // 401 500.
  I128 total = ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<I128>(second) * 1000 + *ms;
  return to_ms(total);
}

namespace firestore {

std::string Error::shown() const {
  // Only Unauthorized gets a prefix; check-in failures reach the user through this text.
  if (kind == Kind::Unauthorized) return fmt::format("the sign-in was not accepted: {}", text);
  return text;
}

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                           "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<int>(i);
  return -1;
}

// Exactly `n` ASCII digits.
std::optional<int> digits(std::string_view s, size_t n) {
  // Every caller in this file passes n of at most 4, so the int cannot overflow.
  if (s.size() != n) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "HH:MM:SS"
bool read_clock(std::string_view s, int& h, int& m, int& sec) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto hh = digits(s.substr(0, 2), 2), mm = digits(s.substr(3, 2), 2), ss = digits(s.substr(6, 2), 2);
  if (!hh || !mm || !ss) return false;
  h = *hh;
  m = *mm;
  sec = *ss;
  // A seconds value of 60 is accepted as a leap second.
  return h < 24 && m < 60 && sec <= 60;
}

// Unlike parse_timestamp, this checks the day against the month's real length and requires the
// named weekday to match the date. "Mon, 06 Nov 1994" is refused because that day was a Sunday.
std::optional<uint64_t> http_time(int year, int month, int day, int h, int m, int sec, int weekday) {
  if (month < 1 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return std::nullopt;
  I128 days = days_from_civil(year, static_cast<unsigned>(month)) + (day - 1);
  // 1970-01-01 was a Thursday (index 3 from Monday).
  int actual = static_cast<int>(((days % 7) + 7 + 3) % 7);
  if (actual != weekday) return std::nullopt;
  return to_ms(((days * 24 + h) * 60 + m) * 60000 + static_cast<I128>(sec) * 1000);
}

}  // namespace

// Tries the three date forms HTTP allows, each recognised by its exact length and separator
// positions; any other text gives none.
std::optional<uint64_t> date_ms(std::string_view s) {
  int h = 0, m = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s[25] == ' ' && s.substr(26) == "GMT") {
    int wd = index_of(kDayNames, s.substr(0, 3));
    auto day = digits(s.substr(5, 2), 2);
    int month = index_of(kMonths, s.substr(8, 3));
    auto year = digits(s.substr(12, 4), 4);
    if (wd < 0 || !day || month < 0 || !year || !read_clock(s.substr(17, 8), h, m, sec)) return std::nullopt;
    return http_time(*year, month + 1, *day, h, m, sec, wd);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    int wd = index_of(kDayNames, s.substr(0, 3));
    int month = index_of(kMonths, s.substr(4, 3));
    auto day_text = s.substr(8, 2);
    // This form pads single-digit days with a space, so " 6" reads as 6.
    std::optional<int> day = day_text[0] == ' ' ? digits(day_text.substr(1), 1) : digits(day_text, 2);
    auto year = digits(s.substr(20, 4), 4);
    if (wd < 0 || month < 0 || !day || !year || !read_clock(s.substr(11, 8), h, m, sec)) return std::nullopt;
    return http_time(*year, month + 1, *day, h, m, sec, wd);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  auto comma = s.find(", ");
  if (comma != std::string_view::npos) {
    int wd = index_of(kLongDayNames, s.substr(0, comma));
    auto rest = s.substr(comma + 2);
    if (wd < 0 || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest[18] != ' ' ||
        rest.substr(19) != "GMT")
      return std::nullopt;
    auto day = digits(rest.substr(0, 2), 2);
    int month = index_of(kMonths, rest.substr(3, 3));
    auto yy = digits(rest.substr(7, 2), 2);
    if (!day || month < 0 || !yy || !read_clock(rest.substr(10, 8), h, m, sec)) return std::nullopt;
    // Two-digit years: 70 and later are the 1900s, the rest this century.
    int year = *yy >= 70 ? 1900 + *yy : 2000 + *yy;
    return http_time(year, month + 1, *day, h, m, sec, wd);
  }
  return std::nullopt;
}

Fields& Fields::double_(std::string_view name, double v) {
  json::Value o = json::Value::object();
  // JSON has no text for infinity or NaN, so a non-finite value is written as null.
  o.set("doubleValue", std::isfinite(v) ? json::Value(v) : json::Value(nullptr));
  // A later call with the same name replaces the earlier value.
  fields_.insert_or_assign(std::string(name), std::move(o));
  return *this;
}

Fields& Fields::boolean(std::string_view name, bool v) {
  json::Value o = json::Value::object();
  o.set("booleanValue", json::Value(v));
  fields_.insert_or_assign(std::string(name), std::move(o));
  return *this;
}

Fields& Fields::integer(std::string_view name, int64_t v) {
  json::Value o = json::Value::object();
  // Written as decimal text, the form Firestore's REST API uses for integerValue.
  o.set("integerValue", json::Value(fmt::format("{}", v)));
  fields_.insert_or_assign(std::string(name), std::move(o));
  return *this;
}

Fields& Fields::string(std::string_view name, std::string_view v) {
  json::Value o = json::Value::object();
  o.set("stringValue", json::Value(v));
  fields_.insert_or_assign(std::string(name), std::move(o));
  return *this;
}

// Gives {"fields":{...}} with each typed value as built above, in the container's iteration order.
std::string Fields::body() const {
  json::Writer w;
  w.begin_object();
  w.key("fields");
  w.begin_object();
  for (const auto& [k, v] : fields_) {
    w.key(k);
    json::write_value(w, v);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

// The id is the text after the last '/' of the document's full name; a document without a name
// gives empty text.
std::string Doc::id() const {
  const auto* name = v_.is_object() ? v_.find("name") : nullptr;
  if (!name || !name->is_string()) return {};
  auto text = name->text();
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Returns a field's typed wrapper object, such as {"stringValue":"x"}, or null when any level is
// missing or not an object.
const json::Value* Doc::typed(std::string_view field) const {
  if (!v_.is_object()) return nullptr;
  const auto* fields = v_.find("fields");
  if (!fields || !fields->is_object()) return nullptr;
  const auto* f = fields->find(field);
  return f && f->is_object() ? f : nullptr;
}

// Reads doubleValue, else an integerValue given as a number or as text. Text may be signed, and
// "inf", "infinity" or "nan" in any letter case give the special values.
std::optional<double> Doc::double_(std::string_view field) const {
  const auto* f = typed(field);
  if (!f) return std::nullopt;
  if (const auto* d = f->find("doubleValue"); d && d->is_number()) return d->as_f64();
  const auto* i = f->find("integerValue");
  if (!i) return std::nullopt;
  if (i->is_number()) return i->as_f64();
  if (!i->is_string()) return std::nullopt;
  std::string text(i->text());
  const std::string lower = ascii::lower(text);
  std::string_view word = lower;
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Decimal notation only: from_chars takes no leading "+", so it is stepped over here.
  std::string_view digits_text = text;
  if (digits_text.starts_with('+')) digits_text.remove_prefix(1);
  if (digits_text.empty() || digits_text.starts_with('+')) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), out,
                                   std::chars_format::general);
  // For example, "1e400" reads as infinity and "1e-400" as 0.0, but only when the whole text was
  // consumed.
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double's range reads as infinity or zero, as a decimal reader rounds.
    bool neg = digits_text.starts_with('-');
    bool tiny = digits_text.find("e-") != std::string_view::npos || digits_text.find("E-") != std::string_view::npos;
    if (end != digits_text.data() + digits_text.size()) return std::nullopt;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || end != digits_text.data() + digits_text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> Doc::string(std::string_view field) const {
  const auto* f = typed(field);
  if (!f) return std::nullopt;
  const auto* s = f->find("stringValue");
  if (!s || !s->is_string()) return std::nullopt;
  return std::string(s->text());
}

// Only non-negative whole numbers are read. Text goes through plus_digits; a JSON number must be
// unsigned and carry no fraction or exponent, so 5 reads while 5.0 and 5e0 do not.
std::optional<uint64_t> Doc::integer(std::string_view field) const {
  const auto* f = typed(field);
  if (!f) return std::nullopt;
  const auto* i = f->find("integerValue");
  if (!i) return std::nullopt;
  if (i->is_string()) return plus_digits(i->text());
  if (i->is_number() && i->num_type() == json::NumType::Unsigned) {
    // Written without fraction or exponent.
    auto text = i->text();
    if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    return i->as_u64();
  }
  return std::nullopt;
}

// Only a timestampValue text in the UTC form parse_timestamp accepts is read.
std::optional<uint64_t> Doc::timestamp(std::string_view field) const {
  const auto* f = typed(field);
  if (!f) return std::nullopt;
  const auto* t = f->find("timestampValue");
  if (!t || !t->is_string()) return std::nullopt;
  return parse_timestamp(t->text());
}

std::optional<bool> Doc::boolean(std::string_view field) const {
  const auto* f = typed(field);
  if (!f) return std::nullopt;
  const auto* b = f->find("booleanValue");
  if (!b || !b->is_bool()) return std::nullopt;
  return b->as_bool();
}

// base_ is the request root for document URLs. name_prefix_ is the host-less resource name that
// commit writes carry.
Firestore::Firestore(std::shared_ptr<http::HttpClient> http, std::string_view root, std::string_view project_id)
    : http_(std::move(http)),
      base_(fmt::format("{}/projects/{}/databases/(default)/documents", root, project_id)),
      name_prefix_(fmt::format("projects/{}/databases/(default)/documents", project_id)) {}

std::string Firestore::doc_url(std::string_view path) const { return fmt::format("{}/{}", base_, trim_slashes(path)); }

std::string Firestore::list_url(std::string_view path, std::optional<std::string_view> page_token) const {
  // Pages hold at most 100 documents; list follows nextPageToken for the rest.
  auto url = fmt::format("{}/{}?pageSize=100", base_, trim_slashes(path));
  if (page_token) url += "&pageToken=" + oauth::encode(*page_token);
  return url;
}

// The last Date header's time plus the local time elapsed since it arrived, saturating at the top;
// none before any reply carried a readable Date. A Date of 1 000 000 ms read 2 500 ms ago gives 1
// 002 500.
std::optional<uint64_t> Firestore::server_now() const {
  std::lock_guard g(clock_mutex_);
  if (!clock_) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - clock_->second).count();
  uint64_t since = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  if (clock_->first > std::numeric_limits<uint64_t>::max() - since) return std::numeric_limits<uint64_t>::max();
  return clock_->first + since;
}

Task<StoreResult<http::HttpReply>> Firestore::send(std::string method, std::string url, std::string token,
                                             std::string body) {
  http::HttpRequest request{std::move(method), std::move(url), {{"Authorization", "Bearer " + token}}, std::move(body)};
  // Content-Type is set for any body and for every POST or PATCH, even one without a body.
  if (!request.body.empty() || request.method == "POST" || request.method == "PATCH")
    request.headers.emplace_back("Content-Type", "application/json");
  auto reply = co_await http_->send(std::move(request));
  if (!reply) co_return tl::unexpected(Error{Error::Kind::Other, fmt::format("could not reach Firestore: {}", reply.error())});
  // Replies of any status update the sample, refusals included. Non-printable or unreadable
  // headers are skipped and leave the earlier sample in place.
  if (auto date = reply->header("date")) {
    bool printable = true;
    for (unsigned char c : *date) printable = printable && c >= 0x20 && c < 0x7F;
    if (auto ms = printable ? date_ms(*date) : std::nullopt) {
      std::lock_guard g(clock_mutex_);
      clock_ = std::make_pair(*ms, clock::now());
    }
  }
  co_return std::move(*reply);
}

StoreResult<json::Value> read_reply(const http::HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    auto brief = http::brief_error(reply.body, reply.status);
    // 401 and 403 get their own kinds, which lets callers tell a refused sign-in (prefixed by
    // Error::shown) from a denied path.
    if (reply.status == 401) return tl::unexpected(Error{Error::Kind::Unauthorized, brief});
    if (reply.status == 403) return tl::unexpected(Error{Error::Kind::Forbidden, brief});
    return tl::unexpected(Error{
        Error::Kind::Other, fmt::format("Firestore refused the request ({}): {}", http::status_line(reply.status), brief)});
  }
  auto v = json::parse(reply.body);
  if (!v) return tl::unexpected(Error{Error::Kind::Other, fmt::format("Firestore sent an unreadable reply: {}", v.error())});
  return std::move(*v);
}

Task<StoreResult<std::optional<Doc>>> Firestore::get(std::string token, std::string path) {
  auto reply = co_await send("GET", doc_url(path), std::move(token), {});
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // A missing document is a successful none, not an error.
  if (reply->status == 404) co_return std::optional<Doc>();
  auto v = read_reply(*reply);
  if (!v) co_return tl::unexpected(std::move(v.error()));
  co_return std::optional<Doc>(Doc(std::move(*v)));
}

Task<StoreResult<void>> Firestore::patch(std::string token, std::string path, Fields fields) {
  auto reply = co_await send("PATCH", doc_url(path), std::move(token), fields.body());
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto v = read_reply(*reply);
  if (!v) co_return tl::unexpected(std::move(v.error()));
  co_return StoreResult<void>();
}

Task<StoreResult<std::vector<Doc>>> Firestore::list(std::string token, std::string path) {
  std::vector<Doc> docs;
  std::optional<std::string> page;
  std::set<std::string> seen;
  for (;;) {
    auto reply = co_await send("GET", list_url(path, page), token, {});
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // A 404 ends the listing successfully with the documents gathered so far, none if it comes on
    // the first page.
    if (reply->status == 404) co_return docs;
    auto v = read_reply(*reply);
    if (!v) co_return tl::unexpected(std::move(v.error()));
    if (v->is_object()) {
      if (auto* items = v->find("documents"); items && items->is_array())
        for (auto& d : items->items()) docs.emplace_back(std::move(d));
    }
    const auto* next = v->is_object() ? v->find("nextPageToken") : nullptr;
    // An absent, non-text or empty token ends the listing.
    if (!next || !next->is_string() || next->text().empty()) co_return docs;
    // A store that hands out a token twice would page for ever.
    if (!seen.emplace(next->text()).second)
      co_return tl::unexpected(Error{Error::Kind::Other, "Firestore repeated a page of its listing"});
    page = std::string(next->text());
  }
}

// Creates the document only if it does not exist yet, with no fields except `field`, which the
// server sets to the request time. Returns true when the document was created and false when it
// already existed; Firestore reports the latter as 409 or as a 400 carrying FAILED_PRECONDITION.
Task<StoreResult<bool>> Firestore::commit(std::string token, std::string path, std::string field) {
  json::Writer w;
  w.begin_object();
  w.key("writes");
  w.begin_array();
  w.begin_object();
  w.key("currentDocument");
  w.begin_object();
  w.field("exists", false);
  w.end_object();
  w.key("update");
  w.begin_object();
  w.key("fields");
  w.begin_object();
  w.end_object();
  w.field("name", fmt::format("{}/{}", name_prefix_, trim_slashes(path)));
  w.end_object();
  w.key("updateTransforms");
  w.begin_array();
  w.begin_object();
  w.field("fieldPath", field);
  w.field("setToServerValue", std::string("REQUEST_TIME"));
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  auto reply = co_await send("POST", base_ + ":commit", std::move(token), w.take());
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (reply->status == 409) co_return false;
  if (reply->status == 400) {
    if (reply->body.find("FAILED_PRECONDITION") != std::string::npos) co_return false;
    co_return tl::unexpected(Error{Error::Kind::Other,
                                   fmt::format("Firestore refused the request ({}): {}", http::status_line(400),
                                               http::brief_error(reply->body, 400))});
  }
  auto v = read_reply(*reply);
  if (!v) co_return tl::unexpected(std::move(v.error()));
  co_return true;
}

Task<StoreResult<void>> Firestore::delete_(std::string token, std::string path) {
  auto reply = co_await send("DELETE", doc_url(path), std::move(token), {});
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // Deleting a missing document counts as success, so a repeated delete also succeeds.
  if (reply->status == 404) co_return StoreResult<void>();
  auto v = read_reply(*reply);
  if (!v) co_return tl::unexpected(std::move(v.error()));
  co_return StoreResult<void>();
}

}  // namespace firestore
}  // namespace marrowvane_core::account
