/*
 * Converts tunnel requests and replies, their failure kinds and link-test part names to and from
 * JSON, and checks a request's target before it is asked for. The name tables are indexed by enum
 * value, so reading a name finds its position and writing uses the value as an index. Each
 * read_json builds into a local and assigns to out only after the whole record reads, so a failed
 * read leaves out as it was. The encode and decode members go through json::to_text and
 * json::from_text, and the byte overloads only view the bytes as text.
 */
#include "core/protocol/tunnel.h"

#include <array>

#include "core/json/json.h"
#include "core/utf8.h"

namespace marrowvane_core::protocol {

namespace {

// Order must match TunnelFailure and ProbePart, since name() and the readers turn an index into an
// enum value and back.
constexpr std::array<std::string_view, 5> kFailureNames = {"not_allowed", "unresolved", "refused", "timeout", "other"};
constexpr std::array<std::string_view, 3> kProbeNames = {"echo", "download", "upload"};

// Counted in bytes before any UTF-8 decoding; a longer host is rejected by problem() without being
// scanned.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kShownHostChars = 40;

// Views the bytes as characters with no check or copy, for the byte overloads of decode.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The host as shown in a refusal: control characters removed, cut to 40 characters.
std::string shown_host(std::string_view host) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < host.size() && chars < kShownHostChars;) {
    char32_t c = utf8::next(host, i);
    // A skipped control character does not count toward the 40, so a host with 10 control
    // characters among 50 others still shows 40 characters.
    if (utf8::is_control(c)) continue;
    utf8::append(out, c);
    ++chars;
  }
  return out;
}

}  // namespace

// A value past the table, which only a cast can make, is named "other", the table's last entry.
std::string_view name(TunnelFailure f) {
  auto i = static_cast<size_t>(f);
  return i < kFailureNames.size() ? kFailureNames[i] : kFailureNames.back();
}

// A value past the table is named "echo", the first entry, unlike TunnelFailure which falls back
// to its last.
std::string_view name(ProbePart p) {
  auto i = static_cast<size_t>(p);
  return i < kProbeNames.size() ? kProbeNames[i] : kProbeNames[0];
}

// Matching is exact and case-sensitive, and a value that is not a string fails with a type error.
Status read_probe_part(const json::Value& v, ProbePart& out) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "variant identifier"));
  for (size_t i = 0; i < kProbeNames.size(); ++i) {
    if (kProbeNames[i] == v.text()) {
      out = static_cast<ProbePart>(i);
      return {};
    }
  }
  return tl::unexpected(json::invalid(v, json::unknown_variant_text(v.text(), kProbeNames)));
}

Status read_json(const json::Value& v, TunnelRequest& out) {
  TunnelRequest r;
  auto s = json::RecordReader(v, "struct TunnelRequest").field("host", r.host).field("port", r.port).finish();
  if (!s) return s;
  out = std::move(r);
  return {};
}

void write_json(json::Writer& w, const TunnelRequest& r) {
  w.begin_object();
  w.field("host", r.host);
  w.field("port", r.port);
  w.end_object();
}

// Unknown names do not fail: out starts as Other and only an exact table match replaces it, so
// "timeout" gives Timeout and a name the table lacks gives Other. Only read_open_name's own error
// is returned.
Status read_json(const json::Value& v, TunnelFailure& out) {
  auto n = json::read_open_name(v);
  if (!n) return tl::unexpected(std::move(n.error()));
  out = TunnelFailure::Other;
  for (size_t i = 0; i < kFailureNames.size(); ++i)
    if (kFailureNames[i] == *n) out = static_cast<TunnelFailure>(i);
  return {};
}

void write_json(json::Writer& w, TunnelFailure f) { w.string(name(f)); }

Status read_json(const json::Value& v, TunnelReply& out) {
  TunnelReply r;
  auto s = json::RecordReader(v, "struct TunnelReply")
               .field("ok", r.ok)
               .field_or("reason", r.reason)
               .field_or("failure", r.failure)
               .finish();
  if (!s) return s;
  out = std::move(r);
  return {};
}

void write_json(json::Writer& w, const TunnelReply& r) {
  w.begin_object();
  w.field("ok", r.ok);
  // An empty reason is left out of the object, which is why the reader takes reason through
  // field_or; failure is written even when ok is true.
  if (!r.reason.empty()) w.field("reason", r.reason);
  w.field("failure", r.failure);
  w.end_object();
}

std::string TunnelRequest::encode() const { return json::to_text(*this); }

Result<TunnelRequest> TunnelRequest::decode(std::string_view text) { return json::from_text<TunnelRequest>(text); }

Result<TunnelRequest> TunnelRequest::decode(std::span<const uint8_t> bytes) { return decode(as_text(bytes)); }

// Checks in order: empty host, then length and characters, then port, returning the first problem
// found. The length test sets odd before the loop, and the loop stops at the first white-space or
// control character.
std::optional<std::string> TunnelRequest::problem() const {
  if (host.empty()) return std::string("No host was given.");
  bool odd = host.size() > kMaxHostBytes;
  for (size_t i = 0; i < host.size() && !odd;) {
    char32_t c = utf8::next(host, i);
    odd = utf8::is_white_space(c) || utf8::is_control(c);
  }
  // The host goes through shown_host here because it may hold control characters; the port message
  // below prints it raw because it has passed this check.
  if (odd) return fmt::format("{} is not a name or an address.", shown_host(host));
  if (port == 0) return fmt::format("{} has no port 0 to connect to.", host);
  return std::nullopt;
}

// The case fold covers ASCII letters only, so "LocalHost." matches, while "localhost.." keeps one
// dot after the strip, is 10 bytes long and fails.
bool TunnelRequest::is_for_receiver() const {
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  if (h.size() != kLocal.size()) return false;
  for (size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocal[i]) return false;
  }
  return true;
}

std::string TunnelReply::encode() const { return json::to_text(*this); }

Result<TunnelReply> TunnelReply::decode(std::string_view text) { return json::from_text<TunnelReply>(text); }

Result<TunnelReply> TunnelReply::decode(std::span<const uint8_t> bytes) { return decode(as_text(bytes)); }

}  // namespace marrowvane_core::protocol
