#include "core/proxy/plain.h"

#include <optional>
#include <vector>

#include "core/proxy/negotiation.h"

namespace marrowvane_core::proxy {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool named(std::string_view name, std::string_view wanted) {
  auto rest = strip_prefix_ignore_case(name, wanted);
  return rest && rest->empty();
}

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

}  // namespace

Result<PlainHead> plain_request(std::string_view head) {
  std::vector<std::string_view> lines;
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
    if (line.front() == ' ' || line.front() == '\t') return fail("A header folded over two lines.");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("A header with no colon.");
    headers.push_back({line.substr(0, colon), trim(line.substr(colon + 1))});
  }

  BodyFraming framing;
  const Header* coding = nullptr;
  for (auto& h : headers)
    if (named(h.name, "transfer-encoding")) coding = &h;
  if (coding) {
    std::string_view last = coding->value;
    if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    auto rest = strip_prefix_ignore_case(trim(last), "chunked");
    if (!rest || !rest->empty()) return fail("A request body with no way to tell where it ends.");
    framing.kind = BodyFraming::Kind::Chunked;
  }
  std::optional<uint64_t> length;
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
  out.head.append(request_line).append("\r\n");
  for (auto& h : headers) {
    if (named(h.name, "proxy-connection") || named(h.name, "connection") || named(h.name, "keep-alive")) continue;
    if (coding && named(h.name, "content-length")) continue;
    out.head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  out.head.append("Connection: close\r\n\r\n");
  return out;
}

Result<uint64_t> chunk_size(std::string_view line) {
  std::string_view size = line.substr(0, line.find_first_of("\r\n;"));
  size = trim(size);
  auto invalid = [] { return fail("a chunk size that is not a number", ErrorKind::InvalidData); };
  if (size.empty()) return invalid();
  uint64_t v = 0;
  for (char c : size) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0 || v > (UINT64_MAX >> 4)) return invalid();
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace marrowvane_core::proxy
