#include "core/report/redact.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/config/home.h"
#include "core/hex.h"
#include "core/history.h"
#include "core/identity.h"
#include "core/json/json.h"
#include "core/net.h"
#include "core/utf8.h"

namespace marrowvane_core::report {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_token_char(char c) {
  return is_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == ':' || c == '=' || c == '@' || c == '_';
}
bool is_segment_break(char c) { return c == '%' || c == '+' || c == ':' || c == '=' || c == '@'; }
bool ends_name(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '/' || c == '\\' || c == '\t';
}

const std::optional<std::string>& process_home() {
  static const std::optional<std::string> home = [] () -> std::optional<std::string> {
    auto dir = config::home_dir();
    if (!dir) return std::nullopt;
    std::string text = utf8::lossy(dir->native());
    if (text.size() <= 3) return std::nullopt;
    return text;
  }();
  return home;
}

std::string home_pass(std::string_view line, const std::optional<std::string>& home) {
  if (!home || home->size() <= 3) return std::string(line);
  std::string out = replace_home(line, *home);
  std::string doubled;
  for (char c : *home) {
    doubled += c;
    if (c == '\\') doubled += c;
  }
  if (doubled != *home) out = replace_home(out, doubled);
  return out;
}

std::string user_folder_pass(std::string_view line) {
  if (line.size() < 6) return std::string(line);
  std::string low = ascii::lower(line);
  std::string out;
  size_t copied = 0;
  size_t i = 1;
  while (i < line.size()) {
    if (!is_sep(line[i - 1])) {
      ++i;
      continue;
    }
    size_t word = 0;
    for (std::string_view w : {std::string_view("users"), std::string_view("home")}) {
      if (low.compare(i, w.size(), w) == 0 && i + w.size() < line.size()) {
        word = w.size();
        break;
      }
    }
    if (word == 0) {
      ++i;
      continue;
    }
    size_t j = i + word;
    size_t seps = j;
    while (j < line.size() && is_sep(line[j])) ++j;
    size_t name = j;
    while (j < line.size() && !ends_name(line[j])) ++j;
    if (seps == name || j == name) {
      ++i;
      continue;
    }
    size_t start = i - 1;
    while (start > 0 && is_sep(line[start - 1])) --start;
    if (start >= 2 && line[start - 1] == ':' && is_alpha(line[start - 2])) start -= 2;
    start = std::max(start, copied);
    out.append(line.substr(copied, start - copied));
    out += '~';
    copied = j;
    i = j + 1;
  }
  out.append(line.substr(copied));
  return out;
}

// The length of the white-space character or URL-ending mark at `i`, or 0.
size_t url_end_at(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return 1;
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  size_t j = i;
  char32_t ch = utf8::next(s, j);
  return utf8::is_white_space(ch) ? j - i : 0;
}

std::string url_pass(std::string_view line) {
  size_t at = line.find("://");
  if (at == std::string_view::npos) return std::string(line);
  std::string out;
  size_t copied = 0;
  while (at != std::string_view::npos) {
    size_t rest = at + 3;
    size_t end = rest;
    while (end < line.size() && url_end_at(line, end) == 0) ++end;
    std::string_view r = line.substr(rest, end - rest);
    r = r.substr(0, r.find_first_of("?#"));
    size_t slash = r.find('/');
    std::string_view authority = r.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : r.substr(slash);
    if (size_t a = authority.rfind('@'); a != std::string_view::npos) authority.remove_prefix(a + 1);
    out.append(line.substr(copied, rest - copied));
    out.append(authority);
    out.append(path);
    copied = end;
    at = line.find("://", end);
  }
  out.append(line.substr(copied));
  return out;
}

bool is_email(std::string_view token) {
  size_t b = 0, e = token.size();
  while (b < e && !is_alnum(token[b])) ++b;
  while (e > b && !is_alnum(token[e - 1])) --e;
  std::string_view core = token.substr(b, e - b);
  size_t a = core.find('@');
  if (a == std::string_view::npos || a == 0) return false;
  std::string_view after = core.substr(a + 1);
  return after.find('.') != std::string_view::npos && after.front() != '.';
}

bool secret_looking(std::string_view seg) {
  while (!seg.empty() && seg.front() == '.') seg.remove_prefix(1);
  while (!seg.empty() && seg.back() == '.') seg.remove_suffix(1);
  if (seg.size() < 40) return false;
  bool digit = false, letter = false;
  for (char c : seg) {
    if (is_digit(c)) digit = true;
    else if (is_alpha(c)) letter = true;
    else if (c != '-' && c != '_') return false;
  }
  return digit && letter;
}

std::string redact_segment(std::string_view seg) {
  if (seg.size() == 64 && std::all_of(seg.begin(), seg.end(), hex::is_digit)) return std::string(identity::short_(seg));
  if (seg.size() >= 3 && seg.substr(0, 3) == "eyJ" && std::count(seg.begin(), seg.end(), '.') >= 2) return "[cut]";
  if (secret_looking(seg)) return "[cut]";
  return std::string(seg);
}

std::optional<net::IpAddr> ipv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  std::array<uint8_t, 4> b{};
  size_t part = 0, digits = 0;
  unsigned value = 0;
  for (char c : s) {
    if (c == '.') {
      if (digits == 0 || part == 3) return std::nullopt;
      b[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (is_digit(c)) {
      if (++digits > 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || part != 3) return std::nullopt;
  b[3] = static_cast<uint8_t>(value);
  return net::IpAddr::v4(b);
}

bool only_key_chars(std::string_view key, bool letters_only) {
  if (key.empty()) return false;
  for (char c : key) {
    if (letters_only ? !is_alpha(c) : !(is_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// A name such as "password", "api_key", "accessToken", "client_secret", "PHPSESSID",
// "AccountKey" or "Authorization". The short words "key", "sid", "pass", "auth", "pin" and "otp"
// count alone or after "_", "-" or ".", so "db_pass" and "X-Auth" do, and "keyboard", "monkey",
// "inside", "bypass", "spin" or "oauth" do not.
bool secret_name(std::string_view name) {
  const std::string low = ascii::lower(name);
  for (std::string_view word : {"token", "password", "passwd", "pwd", "passphrase", "secret", "secretkey", "privkey",
                                "privatekey", "apikey", "accountkey", "accesskey", "sharedaccesssignature", "credential",
                                "credentials", "authorization", "session", "sessionid", "session_id", "session-id",
                                "sessid", "cookie"})
    if (low.ends_with(word)) return true;
  for (std::string_view word : {"key", "sid", "pass", "auth", "pin", "otp"}) {
    if (low == word) return true;
    if (low.size() > word.size() && low.ends_with(word)) {
      const char before = low[low.size() - word.size() - 1];
      if (before == '_' || before == '-' || before == '.') return true;
    }
  }
  return false;
}

// Names that are a secret only in a query ("?code=", "&sig="): an OAuth code, as good as a token
// for a few minutes, and a shared access signature. Elsewhere ("exit code=1", "sig=9") they are
// numbers.
bool query_only_name(std::string_view name) {
  const std::string low = ascii::lower(name);
  return low == "code" || low == "sig";
}

// "first pass: 120 ms" or "public key: …" is prose: a bare "pass" or "key" after a word and a
// blank, with ":", names no secret.
bool prose_word(std::string_view line, size_t name_start, size_t name_end, char sep) {
  const std::string low = ascii::lower(line.substr(name_start, name_end - name_start));
  if (sep != ':' || (low != "pass" && low != "key")) return false;
  return name_start >= 2 && line[name_start - 1] == ' ' && is_alpha(line[name_start - 2]);
}

bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// Copies what comes before a value, then "[cut]" in its place; `copied` moves past the value.
void cut_value(std::string& out, std::string_view line, size_t& copied, size_t value, size_t value_end) {
  out.append(line.substr(copied, value - copied));
  out += "[cut]";
  copied = value_end;
}
bool ends_value(char c) {
  return c == ' ' || c == '\t' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'' || c == ')' || c == '}' ||
         c == ']';
}

// Whether the value after the name (line[name_start, name_end), then `sep` at `at`) goes.
bool secret_here(std::string_view line, size_t name_start, size_t name_end, size_t at, bool quoted_name) {
  const char sep = line[at];
  const std::string_view name = line.substr(name_start, name_end - name_start);
  if (secret_name(name)) return !prose_word(line, name_start, name_end, sep);
  const std::string low = ascii::lower(name);
  if (!quoted_name && query_only_name(name))
    return sep == '=' && name_start > 0 && (line[name_start - 1] == '?' || line[name_start - 1] == '&');
  // A JSON "code" holding a text is an OAuth code; one holding a number is an error's.
  if (quoted_name && low == "code") {
    size_t value = at + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    return value < line.size() && line[value] == '"';
  }
  // A Digest authorization's response proves the password.
  if (low == "response") return ascii::lower(line).find("digest") != std::string::npos;
  return false;
}

// `name=value`, `name: value` or `name => value` (the name may be quoted, as in JSON) with a
// secret's name: the value becomes "[cut]", as a URL's query is dropped. An authorization's
// scheme ("Bearer") stays, its credentials go.
std::string secret_pass(std::string_view line) {
  if (line.find_first_of("=:") == std::string_view::npos) return std::string(line);
  std::string out;
  size_t copied = 0;
  for (size_t at = 0; at < line.size(); ++at) {
    const char sep = line[at];
    if ((sep != '=' && sep != ':') || at < copied) continue;
    size_t name_end = at;
    while (name_end > copied && line[name_end - 1] == ' ') --name_end;
    const bool quoted_name = name_end > copied && (line[name_end - 1] == '"' || line[name_end - 1] == '\'');
    if (quoted_name) --name_end;
    size_t name_start = name_end;
    while (name_start > copied && is_name_char(line[name_start - 1])) --name_start;
    if (name_start == name_end || !secret_here(line, name_start, name_end, at, quoted_name)) continue;
    const std::string low_name = ascii::lower(line.substr(name_start, name_end - name_start));
    size_t value = at + 1;
    if (sep == '=' && value < line.size() && line[value] == '>') ++value;
    while (value < line.size() && line[value] == ' ') ++value;
    size_t value_end = value;
    // A cookie header holds several `name=value` pairs, each of them a possible session: all go.
    if (sep == ':' && low_name.ends_with("cookie")) {
      value_end = line.size();
    } else if (low_name.ends_with("sharedaccesssignature")) {
      // A signature's own fields ("sv=…&sig=…") run up to the connection string's next ";".
      value_end = std::min(line.size(), line.find_first_of("; \t\"'", value));
    } else if (value < line.size() && (line[value] == '"' || line[value] == '\'')) {
      const char quote = line[value++];
      value_end = line.find(quote, value);
      if (value_end == std::string_view::npos) value_end = line.size();
    } else {
      while (value_end < line.size() && !ends_value(line[value_end])) ++value_end;
      // "Authorization: Bearer abc": the scheme stays, the credentials after it go. A Digest
      // scheme's fields follow as names of their own, and its response goes with them.
      static constexpr std::string_view kSchemes[] = {"bearer", "basic", "digest", "token", "negotiate"};
      const std::string word = ascii::lower(line.substr(value, value_end - value));
      if (word == "digest") continue;
      if (std::find(std::begin(kSchemes), std::end(kSchemes), word) != std::end(kSchemes)) {
        size_t next = value_end;
        while (next < line.size() && line[next] == ' ') ++next;
        size_t next_end = next;
        while (next_end < line.size() && !ends_value(line[next_end])) ++next_end;
        if (next_end > next) {
          value = next;
          value_end = next_end;
        }
      }
    }
    if (value_end == value) continue;
    cut_value(out, line, copied, value, value_end);
    at = value_end == 0 ? 0 : value_end - 1;
  }
  out.append(line.substr(copied));
  return out;
}

// The same written URL-encoded, as a form's body or a query inside a query carries it
// ("password%3Dhunter2%26user%3D…", "%3Fcode%3Dabc"): the value up to the next "%26" goes.
std::string encoded_secret_pass(std::string_view line) {
  const std::string low = ascii::lower(line);
  if (low.find("%3d") == std::string::npos) return std::string(line);
  std::string out;
  size_t copied = 0;
  for (size_t at = low.find("%3d"); at != std::string::npos; at = low.find("%3d", at + 1)) {
    if (at < copied) continue;
    size_t name_start = at;
    while (name_start > copied && is_name_char(line[name_start - 1])) --name_start;
    // The two digits of an escape before the name ("%26password") are not part of it.
    if (name_start > 0 && line[name_start - 1] == '%') name_start = std::min(at, name_start + 2);
    if (name_start == at) continue;
    const std::string_view name = line.substr(name_start, at - name_start);
    const auto after = [&](std::string_view mark) {
      return name_start >= mark.size() && low.compare(name_start - mark.size(), mark.size(), mark) == 0;
    };
    const bool in_query = after("?") || after("&") || after("%3f") || after("%26");
    if (!secret_name(name) && !(in_query && query_only_name(name))) continue;
    const size_t value = at + 3;
    size_t value_end = value;
    while (value_end < line.size() && !ends_value(line[value_end]) && low.compare(value_end, 3, "%26") != 0) ++value_end;
    if (value_end == value) continue;
    cut_value(out, line, copied, value, value_end);
  }
  out.append(line.substr(copied));
  return out;
}

// A command line's secret options: the value after "--password" (and any option of a secret's
// name) and the password of "-u user:pw" or "--user user:pw", as curl takes it.
std::string option_pass(std::string_view line) {
  if (line.find('-') == std::string_view::npos) return std::string(line);
  std::string out;
  size_t copied = 0;
  for (size_t at = line.find('-'); at != std::string_view::npos; at = line.find('-', at + 1)) {
    if (at < copied || (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t')) continue;
    size_t name = at;
    while (name < line.size() && line[name] == '-' && name - at < 2) ++name;
    size_t name_end = name;
    while (name_end < line.size() && (is_alnum(line[name_end]) || line[name_end] == '-' || line[name_end] == '_')) ++name_end;
    if (name_end == name || name_end >= line.size() || line[name_end] != ' ') continue;
    size_t value = name_end;
    while (value < line.size() && line[value] == ' ') ++value;
    if (value >= line.size() || line[value] == '-') continue;
    size_t value_end = value;
    if (line[value] == '"' || line[value] == '\'') {
      const size_t close = line.find(line[value], value + 1);
      value_end = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      while (value_end < line.size() && line[value_end] != ' ' && line[value_end] != '\t') ++value_end;
    }
    const std::string option = ascii::lower(line.substr(at, name_end - at));
    if (option == "-u" || option == "--user") {
      const size_t colon = line.find(':', value);
      if (colon == std::string_view::npos || colon + 1 >= value_end) continue;
      value = colon + 1;
    } else if (name - at != 2 || !secret_name(line.substr(name, name_end - name))) {
      continue;
    }
    cut_value(out, line, copied, value, value_end);
    at = value_end - 1;
  }
  out.append(line.substr(copied));
  return out;
}

// "Bearer abc" wherever it stands, a URL's path or a header logged without its name among them
// ("bearer%20abc", "bearer+abc", "bearer=abc"): the credentials after the scheme go.
std::string bearer_pass(std::string_view line) {
  const std::string low = ascii::lower(line);
  std::string out;
  size_t copied = 0;
  for (size_t at = low.find("bearer"); at != std::string::npos; at = low.find("bearer", at + 1)) {
    if (at < copied || (at > 0 && is_alnum(line[at - 1]))) continue;
    size_t value = at + 6;
    size_t gap = value;
    while (gap < line.size()) {
      if (line[gap] == ' ' || line[gap] == '+' || line[gap] == '=' || line[gap] == ':' || line[gap] == '/') ++gap;
      else if (low.compare(gap, 3, "%20") == 0) gap += 3;
      else break;
    }
    if (gap == value) continue;
    size_t value_end = gap;
    while (value_end < line.size() && !ends_value(line[value_end]) && line[value_end] != '/') ++value_end;
    if (value_end == gap || line.compare(gap, 5, "[cut]") == 0) continue;
    cut_value(out, line, copied, gap, value_end);
  }
  out.append(line.substr(copied));
  return out;
}

std::string token_pass(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (!is_token_char(line[i])) {
      out += line[i++];
      continue;
    }
    size_t j = i;
    while (j < line.size() && is_token_char(line[j])) ++j;
    out += redact_token(line.substr(i, j - i));
    i = j;
  }
  return out;
}

constexpr std::string_view kKeyBegin = "-----BEGIN ";
constexpr std::string_view kKeyEnd = "-----END ";
constexpr std::string_view kKeyDashes = "-----";

// Just past the first private key's BEGIN marker ("-----BEGIN RSA PRIVATE KEY-----", and the EC,
// OpenSSH, encrypted and plain ones) at or after `from`, or npos.
size_t private_key_body(std::string_view line, size_t from) {
  for (size_t at = line.find(kKeyBegin, from); at != std::string_view::npos; at = line.find(kKeyBegin, at + 1)) {
    const size_t label = at + kKeyBegin.size();
    const size_t close = line.find(kKeyDashes, label);
    if (close == std::string_view::npos) return std::string_view::npos;
    if (line.substr(label, close - label).find("PRIVATE KEY") != std::string_view::npos) return close + kKeyDashes.size();
  }
  return std::string_view::npos;
}

// What a key's body holds between its markers: base64 and the headers of an encrypted key
// ("Proc-Type: 4,ENCRYPTED"). A line of anything else (a log record's "[") means the key was
// cut short, and that line is text again.
bool key_body_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == ':' || c == ',' ||
           c == '-';
  });
}

// A private key's body goes, from its BEGIN marker to its END marker; the markers stay, so a
// reader sees that a key was there. `in_key` carries a body that goes on past this line.
std::string key_pass(std::string_view line, bool& in_key) {
  if (in_key && line.find(kKeyEnd) == std::string_view::npos && !key_body_line(line)) in_key = false;
  if (!in_key && line.find(kKeyBegin) == std::string_view::npos) return std::string(line);
  std::string out;
  size_t at = 0;
  for (;;) {
    if (in_key) {
      const size_t end = line.find(kKeyEnd, at);
      if (end == std::string_view::npos) {
        if (at < line.size()) out += "[cut]";
        return out;
      }
      if (end > at) out += "[cut]";
      in_key = false;
      at = end;
    }
    const size_t body = private_key_body(line, at);
    if (body == std::string_view::npos) {
      out.append(line.substr(at));
      return out;
    }
    out.append(line.substr(at, body - at));
    in_key = true;
    at = body;
  }
}

std::string redact_passes(std::string_view line, const std::optional<std::string>& home, bool& in_key) {
  std::string text = key_pass(line, in_key);
  text = home_pass(text, home);
  text = user_folder_pass(text);
  text = url_pass(text);
  text = secret_pass(text);
  text = encoded_secret_pass(text);
  text = option_pass(text);
  text = bearer_pass(text);
  return token_pass(text);
}

}  // namespace

std::string replace_home(std::string_view text, std::string_view folder) {
  if (folder.empty() || text.size() < folder.size()) return std::string(text);
  std::string low = ascii::lower(text);
  std::string want = ascii::lower(folder);
  std::string out;
  size_t copied = 0;
  size_t at = low.find(want);
  if (at == std::string::npos) return std::string(text);
  while (at != std::string::npos) {
    out.append(text.substr(copied, at - copied));
    out += '~';
    copied = at + want.size();
    at = low.find(want, copied);
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> redact_address(std::string_view text) {
  size_t b = 0, e = text.size();
  auto aside = [](char c) { return c == ',' || c == '.' || c == ':'; };
  while (b < e && aside(text[b])) ++b;
  while (e > b && aside(text[e - 1])) --e;
  std::string_view front = text.substr(0, b), core = text.substr(b, e - b), back = text.substr(e);
  if (core.empty() || core.size() > 45) return std::nullopt;
  // Only hexadecimal digits, dots and colons can make an address: most tokens stop here.
  for (char c : core)
    if (!hex::is_digit(c) && c != '.' && c != ':') return std::nullopt;

  std::optional<net::IpAddr> v4;
  std::string_view port;
  if (size_t colon = core.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = core.substr(colon + 1);
    if (colon <= 15 && !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
      v4 = ipv4(core.substr(0, colon));
      if (v4) port = digits;
    }
  }
  if (!v4 && core.size() <= 15) v4 = ipv4(core);
  if (v4) {
    const auto& a = v4->bytes;
    if ((a[0] | a[1] | a[2] | a[3]) == 0 || history::on_this_network(*v4)) return std::nullopt;
    std::string out(front);
    out += std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + ".x";
    if (!port.empty()) out += ":" + std::string(port);
    out += back;
    return out;
  }
  if (std::count(core.begin(), core.end(), ':') >= 2) {
    auto v6 = net::IpAddr::parse(core);
    if (!v6 || v6->family != net::IpAddr::Family::V6) return std::nullopt;
    const auto& a = v6->bytes;
    if (std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; })) return std::nullopt;
    if (history::on_this_network(*v6)) return std::nullopt;
    auto group = [&](int g) { return fmt::format("{:x}", (a[2 * g] << 8) | a[2 * g + 1]); };
    return fmt::format("{}{}:{}:{}::x{}", front, group(0), group(1), group(2), back);
  }
  return std::nullopt;
}

std::string redact_token(std::string_view token) {
  if (token.find('@') != std::string_view::npos && is_email(token)) return "[email]";
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || is_segment_break(token[i])) {
      out += redact_segment(token.substr(start, i - start));
      if (i < token.size()) out += token[i];
      start = i + 1;
    }
  }
  if (auto masked = redact_address(token)) return *masked;
  if (size_t eq = token.find('='); eq != std::string_view::npos && only_key_chars(token.substr(0, eq), false)) {
    if (auto masked = redact_address(token.substr(eq + 1))) return fmt::format("{}{}{}", token.substr(0, eq), "=", *masked);
  }
  if (size_t colon = token.find(':'); colon != std::string_view::npos && only_key_chars(token.substr(0, colon), true)) {
    if (auto masked = redact_address(token.substr(colon + 1)))
      return fmt::format("{}{}{}", token.substr(0, colon), ":", *masked);
  }
  return out;
}

std::string redact_line(std::string_view line, const std::optional<std::string>& home) {
  bool in_key = false;
  return redact_passes(line, home, in_key);
}

std::string redact_line(std::string_view line) { return redact_line(line, process_home()); }

std::string LineRedactor::line(std::string_view line) { return redact_passes(line, process_home(), in_key_); }

std::string redact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  LineRedactor redactor;
  for_each_line(text, [&](std::string_view line) {
    out += redactor.line(line);
    out += '\n';
  });
  return out;
}

namespace {
json::Value sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v.items()) out.push(sorted(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const json::Member*> members;
  for (const auto& m : v.members()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
  json::Value out = json::Value::object();
  for (const auto* m : members) out.set(m->key, sorted(m->value));
  return out;
}
}  // namespace

std::string pretty_redacted(const json::Value& value) {
  json::Writer w(true, 128);
  json::write_value(w, sorted(value));
  return redact_text(w.take());
}

}  // namespace marrowvane_core::report
