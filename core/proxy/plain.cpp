#include "core/proxy/plain.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/proxy/negotiation.h"

namespace marrowvane_core::proxy {

namespace {

std::string_view trim(std::string_view s) { return ascii::trim(s, " \t\n\f\r"); }

// True only when name equals wanted ignoring case: the prefix must match and nothing may follow
// it.
bool named(std::string_view name, std::string_view wanted) {
  auto rest = ascii::after_prefix_ignoring_case(name, wanted);
  return rest && rest->empty();
}

// Digits only, with no sign or spaces; an empty string fails, and the check before each multiply
// refuses a value past UINT64_MAX, so "18446744073709551616" fails at its last digit.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct Header {
  std::string_view name;
  std::string_view value;
};

// An absolute http:// target, parted into what the server is sent: the path with its query (no
// fragment), and the authority without user information for the Host header.
struct AbsoluteUrl {
  std::string_view authority;
  std::string path;
};

std::optional<AbsoluteUrl> absolute_target(std::string_view target) {
  auto rest = ascii::after_prefix_ignoring_case(target, "http://");
  if (!rest) return std::nullopt;
  size_t end = rest->find_first_of("/?#");
  AbsoluteUrl t;
  t.authority = rest->substr(0, end);
  if (size_t at = t.authority.rfind('@'); at != std::string_view::npos) t.authority.remove_prefix(at + 1);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest->substr(end);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() != '/') t.path = "/";
  t.path.append(path);
  return t;
}

}  // namespace

Result<PlainHead> plain_request(std::string_view head) {
  std::vector<std::string_view> lines;
  // Splits on LF and strips a trailing CR; the loop runs until start reaches the size, so a head
  // ending in a line break gives a last empty line, which the header loop skips.
  for (size_t start = 0; start <= head.size();) {
    size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::string_view request_line = lines.empty() ? std::string_view{} : lines.front();
  std::vector<Header> headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    // A line starting with a space or tab would continue the previous header; it is refused rather
    // than joined.
    if (line.front() == ' ' || line.front() == '\t') return fail("A header folded over two lines.");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("A header with no colon.");
    headers.push_back({line.substr(0, colon), trim(line.substr(colon + 1))});
  }

  BodyFraming framing;
  const Header* coding = nullptr;
  // Only the last Transfer-Encoding header counts, and only its last comma-separated coding:
  // "gzip, chunked" is accepted as chunked, while "chunked, gzip" fails.
  for (auto& h : headers)
    if (named(h.name, "transfer-encoding")) coding = &h;
  if (coding) {
    std::string_view last = coding->value;
    if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    auto rest = ascii::after_prefix_ignoring_case(trim(last), "chunked");
    if (!rest || !rest->empty()) return fail("A request body with no way to tell where it ends.");
    framing.kind = BodyFraming::Kind::Chunked;
  }
  std::optional<uint64_t> length;
  // Every Content-Length value, including comma-separated ones, must be the same number: "5, 5"
  // gives 5 and "5, 6" fails. The check also runs when chunked framing wins.
  for (auto& h : headers) {
    if (!named(h.name, "content-length")) continue;
    std::string_view rest = h.value;
    for (;;) {
      size_t comma = rest.find(',');
      auto n = decimal(trim(rest.substr(0, comma)));
      if (!n) return fail("A Content-Length that is not a number.");
      if (length && *length != *n) return fail("Two different Content-Lengths.");
      length = n;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  if (!coding) framing.length = length.value_or(0);

  PlainHead out;
  out.framing = framing;
  // Servers are sent the origin form: many answer an absolute URL with 404. The Host header then
  // names the URL's authority, whatever the program put there.
  size_t method_end = request_line.find(' ');
  // The target runs from after the first space to the next space, or to the end of the line when
  // there is none.
  size_t target_end = method_end == std::string_view::npos ? method_end : request_line.find(' ', method_end + 1);
  std::optional<AbsoluteUrl> target;
  if (method_end != std::string_view::npos)
    target = absolute_target(request_line.substr(method_end + 1, target_end == std::string_view::npos
                                                                     ? std::string_view::npos
                                                                     : target_end - method_end - 1));
  if (target) {
    out.head.append(request_line.substr(0, method_end + 1)).append(target->path);
    if (target_end != std::string_view::npos) out.head.append(request_line.substr(target_end));
    out.head.append("\r\nHost: ").append(target->authority).append("\r\n");
  } else {
    out.head.append(request_line).append("\r\n");
  }
  for (auto& h : headers) {
    // Connection headers go because the head ends with Connection: close. The program's Host gives
    // way to the URL's, and Content-Length is dropped under chunked framing.
    if (named(h.name, "proxy-connection") || named(h.name, "connection") || named(h.name, "keep-alive")) continue;
    if (target && named(h.name, "host")) continue;
    if (coding && named(h.name, "content-length")) continue;
    out.head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  out.head.append("Connection: close\r\n\r\n");
  return out;
}

// Hex digits are read up to the first CR, LF or ";", after trimming. Any digit that would shift
// bits out of 64 is refused.
Result<uint64_t> chunk_size(std::string_view line) {
  std::string_view size = line.substr(0, line.find_first_of("\r\n;"));
  size = trim(size);
  auto invalid = [] { return fail("a chunk size that is not a number", ErrorKind::InvalidData); };
  if (size.empty()) return invalid();
  uint64_t v = 0;
  for (char c : size) {
    const int d = hex::digit_value(c);
    if (d < 0 || v > (UINT64_MAX >> 4)) return invalid();
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

namespace {
constexpr size_t kLongestChunkLine = 8192;
}

// Size reads a size line, and Data copies the chunk plus its closing line break, counted in left_.
// Trailer reads lines until an empty one, and then Done stops the loop, so later bytes stay in in.
// E.g. "3\r\nabc\r\n0\r\n\r\n" goes Size, Data(5), Size, Trailer, Done.
Status ChunkedBody::take(std::span<const uint8_t>& in, std::vector<uint8_t>& out) {
  while (!in.empty() && state_ != State::Done) {
    if (state_ == State::Data) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
      out.insert(out.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
      in = in.subspan(n);
      left_ -= n;
      if (left_ == 0) state_ = State::Size;
      continue;
    }
    // Only the room under the 8,192-byte cap is searched, so a line with no LF fails once it fills
    // the cap instead of growing.
    size_t room = kLongestChunkLine - line_.size();
    size_t look = std::min(room, in.size());
    auto lf = std::find(in.begin(), in.begin() + static_cast<ptrdiff_t>(look), '\n');
    bool ended = lf != in.begin() + static_cast<ptrdiff_t>(look);
    size_t n = static_cast<size_t>(lf - in.begin()) + (ended ? 1 : 0);
    line_.append(reinterpret_cast<const char*>(in.data()), n);
    in = in.subspan(n);
    if (!ended) {
      if (line_.size() >= kLongestChunkLine) return fail("a chunk line that never ended", ErrorKind::InvalidData);
      continue;
    }
    // The line is passed on before it is parsed, so a bad size line reaches out ahead of the
    // failure.
    out.insert(out.end(), line_.begin(), line_.end());
    std::string line = std::move(line_);
    line_.clear();
    if (state_ == State::Trailer) {
      if (line == "\r\n" || line == "\n") state_ = State::Done;
      continue;
    }
    auto size = chunk_size(line);
    if (!size) return fail(std::move(size.error()));
    if (*size == 0) {
      state_ = State::Trailer;
    } else {
      // Keeps the + 2 for the closing line break from wrapping.
      if (*size > UINT64_MAX - 2) return fail("a chunk too large", ErrorKind::InvalidData);
      left_ = *size + 2;
      state_ = State::Data;
    }
  }
  return Status{};
}

// Ending inside chunk data is a body cut short; ending anywhere else is reported as an unfinished
// line.
Error ChunkedBody::cut_short() const {
  if (state_ == State::Data) return Error("the request body ended early", ErrorKind::Closed);
  return Error("a chunk line that never ended", ErrorKind::InvalidData);
}

}  // namespace marrowvane_core::proxy
