/*
 * Runs the handshake of a local proxy connection as a state machine with no I/O of its own: the
 * caller takes the current step from next(), a Read, Write, Open or Done, and answers with read(),
 * wrote() or opened(). The first byte chooses SOCKS4 (with its host-name form), SOCKS5, or HTTP
 * for anything else, where the request line picks CONNECT, a plain absolute http URL or an
 * information page. Replies are staged by reply_then, which keeps the Done to use after the write,
 * and ask_open stores the target so a refusal can name it. run_script drives one machine over
 * fixed input with every write treated as successful.
 */
#include "core/proxy/negotiation.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"

namespace marrowvane_core::proxy {

namespace {

// Decodes with utf8::next and re-encodes each character, so client text is rebuilt through the
// utf8 helpers instead of being copied byte for byte.
std::string lossy(std::span<const uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) utf8::append(out, utf8::next(s, i));
  return out;
}

std::string dotted(std::span<const uint8_t, 4> a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// The caller passes the 16 address bytes read for SOCKS5 address type 4.
std::string ipv6_text(std::span<const uint8_t> a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return text;
}

// {0x01, 0xBB} gives 443.
uint16_t big_endian(std::span<const uint8_t, 2> b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

// Accepts one optional '+' and then only digits, stopping as soon as the value passes 65535 so the
// sum cannot overflow: "+8080" gives 8080 and "0" gives 0, while "", "+", "8o" and "65536" give
// none.
std::optional<uint16_t> port_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

constexpr std::string_view kConnected = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

// Case-insensitive whole-word match: "connect" passes, and "CONNECTX" fails because text is left
// after the prefix.
bool is_connect(std::string_view method) {
  auto rest = ascii::after_prefix_ignoring_case(method, "CONNECT");
  return rest && rest->empty();
}

// Drops any user part up to the last '@', then splits host and port. "[::1]:8080" gives ::1 and
// 8080, "[::1]" the default port, "[::1]x" none. Unbracketed text with no colon, or with two or
// more colons as in a bare IPv6 address, is all host with the default port; "example.com:8443"
// gives 8443, and "example.com:" fails on its empty port. An empty host, as in ":80", is not
// rejected here.
std::optional<HostPort> authority(std::string_view text, uint16_t default_port) {
  if (size_t at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    std::string_view after = text.substr(close + 1);
    if (after.empty()) return HostPort{std::move(host), default_port};
    if (after.front() != ':') return std::nullopt;
    auto port = port_number(after.substr(1));
    if (!port) return std::nullopt;
    return HostPort{std::move(host), *port};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos)
    return HostPort{std::string(text), default_port};
  auto port = port_number(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), *port};
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t c = utf8::next(text, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (utf8::is_control(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

// The 8-byte SOCKS4 reply: a zero byte, the result code, then the client's own port and address
// echoed back; 0x5A grants and 0x5B refuses.
std::string socks4_reply(uint8_t code, std::span<const uint8_t, 2> port, std::span<const uint8_t, 4> address) {
  return std::string{'\0', static_cast<char>(code), static_cast<char>(port[0]), static_cast<char>(port[1]),
                     static_cast<char>(address[0]), static_cast<char>(address[1]), static_cast<char>(address[2]),
                     static_cast<char>(address[3])};
}

// The 10-byte SOCKS5 reply: version 5, the code, a zero reserved byte, address type 1, then an
// all-zero IPv4 address and port.
std::string socks5_reply(uint8_t code) {
  std::string r(10, '\0');
  r[0] = 5;
  r[1] = static_cast<char>(code);
  r[3] = 1;
  return r;
}

// The body is the message plus a newline and Content-Length counts its bytes, so the message "Bad"
// gives length 4.
std::string http_reply(int status, std::string_view reason, std::string_view message) {
  std::string body = fmt::format("{}\n", message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// Served when the request is neither CONNECT nor an absolute http or https URL, such as "GET /
// HTTP/1.1" sent straight to the proxy.
std::string information_page(uint16_t proxy_port) {
  std::string body = fmt::format(
      "This is Marrowvane, routing this computer's internet traffic through another computer.\n"
      "Use 127.0.0.1:{} as a SOCKS5 or HTTP proxy.\n",
      proxy_port);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// Gives the HTTP status, reason and SOCKS5 reply code for one refusal: NotConnected gives 503 and
// 0x03, each named TunnelFailure its own pair, and Other or any other kind of refusal falls
// through to 502 and 0x01. SOCKS4 replies use none of these codes.
RefusalReply refusal_reply(const Refusal& refusal) {
  using protocol::TunnelFailure;
  if (std::holds_alternative<Refusal::NotConnected>(refusal.why)) return {503, "Service Unavailable", 0x03};
  if (auto* r = std::get_if<Refusal::Refused>(&refusal.why)) {
    switch (r->failure) {
      case TunnelFailure::NotAllowed: return {403, "Forbidden", 0x02};
      case TunnelFailure::Unresolved: return {502, "Bad Gateway", 0x04};
      case TunnelFailure::Refused: return {502, "Bad Gateway", 0x05};
      case TunnelFailure::Timeout: return {504, "Gateway Timeout", 0x06};
      case TunnelFailure::Other: break;
    }
  }
  return {502, "Bad Gateway", 0x01};
}

// ---- Negotiation ----

Negotiation::Negotiation(uint8_t first_byte, uint16_t proxy_port)
    : proxy_port_(proxy_port), step_(Read{0, true}) {
  // run_script passes input[0] here and still starts reading at offset 0, so the first byte is
  // read again as the version byte of the SOCKS head or greeting, or as the start of the HTTP
  // buffer. SOCKS steps ask for exact counts, HTTP for chunks of up to kHeadStep.
  if (first_byte == 4) {
    stage_ = Stage::Socks4Head;
    step_ = Read{8, true};
  } else if (first_byte == 5) {
    stage_ = Stage::Socks5Greeting;
    step_ = Read{2, true};
  } else {
    stage_ = Stage::HttpHead;
    step_ = Read{kHeadStep, false};
  }
}

// Finishes with no reply; a null message is the quiet end used when a needed write fails.
void Negotiation::end(std::optional<std::string> message) {
  Done d;
  d.message = std::move(message);
  stage_ = Stage::Finished;
  step_ = std::move(d);
}

// Queues a reply and keeps then as the step that follows once wrote() reports on it. needed
// decides what a failed write means: when true the session ends quietly, when false then is used
// anyway, so refusals keep their messages.
void Negotiation::reply_then(std::string bytes, bool needed, Done then) {
  stage_ = Stage::Replying;
  reply_needed_ = needed;
  after_reply_ = std::move(then);
  step_ = Write{std::move(bytes), needed};
}

// host_ and port_ keep the target for the message opened() records on a refusal.
void Negotiation::ask_open(std::string host, uint16_t port) {
  host_ = host;
  port_ = port;
  stage_ = Stage::Opening;
  step_ = Open{std::move(host), port};
}

namespace {
Negotiation::Done ended(std::string message) {
  Negotiation::Done d;
  d.message = std::move(message);
  return d;
}
}  // namespace

// Each call gets the bytes the current Read step asked for; the cases index bytes without size
// checks, so exact steps rely on receiving all of them. Stages that expect no read ignore the
// call.
void Negotiation::read(std::span<const uint8_t> bytes) {
  switch (stage_) {
    case Stage::Socks4Head:
      // Head layout: version, command, two port bytes in network order, four address bytes.
      command_ = bytes[1];
      std::copy_n(bytes.begin() + 2, 2, port_bytes_.begin());
      std::copy_n(bytes.begin() + 4, 4, v4_.begin());
      stage_ = Stage::Socks4User;
      step_ = Read{1, true};
      return;
    case Stage::Socks4User:
    case Stage::Socks4Host: {
      // The user id, and in SOCKS4a the host after it, arrive one byte at a time up to a zero
      // byte; more than 256 collected bytes end the session with no reply.
      uint8_t b = bytes[0];
      if (b != 0) {
        text_.push_back(static_cast<char>(b));
        if (text_.size() > 256) end("A SOCKS4 request that never ended.");
        return;
      }
      bool socks4a = v4_[0] == 0 && v4_[1] == 0 && v4_[2] == 0 && v4_[3] != 0;
      if (stage_ == Stage::Socks4User && socks4a) {
        text_.clear();
        stage_ = Stage::Socks4Host;
        return;
      }
      host_ = stage_ == Stage::Socks4Host
                  ? lossy(std::span(reinterpret_cast<const uint8_t*>(text_.data()), text_.size()))
                  : dotted(v4_);
      port_ = big_endian(port_bytes_);
      // Only command 1, connect, is served; the whole request was read first, so even the refusal
      // can echo port and address.
      if (command_ != 1) {
        reply_then(socks4_reply(0x5B, port_bytes_, v4_), false,
                   ended(fmt::format("A program asked for SOCKS4 command {}; only connecting is supported.", command_)));
        return;
      }
      proto_ = Proto::Socks4;
      ask_open(host_, port_);
      return;
    }
    case Stage::Socks5Greeting:
      // bytes[1] is how many authentication methods follow; with none the reply is version 5 and
      // 0xFF, no acceptable method.
      if (bytes[1] == 0) {
        reply_then(std::string{5, '\xff'}, false, ended("A program insisted on authenticating with the proxy."));
        return;
      }
      stage_ = Stage::Socks5Methods;
      step_ = Read{bytes[1], true};
      return;
    case Stage::Socks5Methods:
      // Method 0, no authentication, must be among those offered.
      if (std::find(bytes.begin(), bytes.end(), 0) == bytes.end()) {
        reply_then(std::string{5, '\xff'}, false, ended("A program insisted on authenticating with the proxy."));
        return;
      }
      // Choosing method 0 is the only reply that continues: an empty after_reply_ tells wrote() to
      // move on to Socks5Request instead of finishing, and needed makes a failed write end
      // quietly.
      stage_ = Stage::Replying;
      reply_needed_ = true;
      after_reply_.reset();  // on to the request
      step_ = Write{std::string{5, '\0'}, true};
      return;
    case Stage::Socks5Request:
      // Request layout: version, command, a reserved byte, address type.
      if (bytes[0] != 5) {
        end("A SOCKS5 request from a different version.");
        return;
      }
      command_ = bytes[1];
      address_type_ = bytes[3];
      // Type 1 is 4 IPv4 bytes, type 4 is 16 IPv6 bytes and type 3 is a name after a length byte;
      // any other type is refused with code 0x08.
      if (address_type_ == 1 || address_type_ == 4) {
        stage_ = Stage::Socks5Address;
        step_ = Read{address_type_ == 1 ? 4u : 16u, true};
      } else if (address_type_ == 3) {
        stage_ = Stage::Socks5NameLength;
        step_ = Read{1, true};
      } else {
        reply_then(socks5_reply(0x08), false,
                   ended(fmt::format("A SOCKS5 address of a kind the proxy does not know ({}).", address_type_)));
      }
      return;
    case Stage::Socks5NameLength:
      // A zero-length name skips to the port with an empty host instead of asking for a zero-byte
      // read.
      if (bytes[0] == 0) {
        host_.clear();
        stage_ = Stage::Socks5Port;
        step_ = Read{2, true};
      } else {
        stage_ = Stage::Socks5Address;
        step_ = Read{bytes[0], true};
      }
      return;
    case Stage::Socks5Address:
      host_ = address_type_ == 1   ? dotted(std::span<const uint8_t, 4>(bytes.data(), 4))
              : address_type_ == 4 ? ipv6_text(bytes)
                                   : lossy(bytes);
      stage_ = Stage::Socks5Port;
      step_ = Read{2, true};
      return;
    case Stage::Socks5Port:
      port_ = big_endian(std::span<const uint8_t, 2>(bytes.data(), 2));
      // The command is checked only now, after the whole request is read; any command but connect
      // gets code 0x07.
      if (command_ != 1) {
        reply_then(socks5_reply(0x07), false,
                   ended(fmt::format("A program asked for SOCKS command {}; only connecting is supported.", command_)));
        return;
      }
      proto_ = Proto::Socks5;
      ask_open(host_, port_);
      return;
    case Stage::HttpHead: {
      // The search starts 3 bytes before the old end so a terminator split between chunks is
      // found: a buffer ending in "\r\n\r" followed by a chunk starting with "\n" matches.
      size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      static constexpr std::string_view kBlank = "\r\n\r\n";
      auto found = std::search(buffer_.begin() + static_cast<ptrdiff_t>(from), buffer_.end(), kBlank.begin(), kBlank.end());
      if (found != buffer_.end()) {
        http_head_complete(static_cast<size_t>(found - buffer_.begin()) + kBlank.size());
      } else if (buffer_.size() > kHeadLimit) {
        reply_then(http_reply(431, "Request Header Fields Too Large", "The request head is too large."), false,
                   ended("An HTTP request head larger than 64 KB."));
      } else {
        step_ = Read{kHeadStep, false};
      }
      return;
    }
    case Stage::Replying:
    case Stage::Opening:
    case Stage::Finished:
      return;
  }
}

// Splits the request line at its first space into method and target, the target ending at the next
// space, so "CONNECT example.com:443 HTTP/1.1" gives CONNECT and example.com:443. Bytes after the
// blank line are kept in rest for the Done of a CONNECT or plain request.
void Negotiation::http_head_complete(size_t head_len) {
  std::string_view head(reinterpret_cast<const char*>(buffer_.data()), head_len);
  std::vector<uint8_t> rest(buffer_.begin() + static_cast<ptrdiff_t>(head_len), buffer_.end());
  std::string line_bytes(head.substr(0, head.find("\r\n")));
  std::string line = lossy(std::span(reinterpret_cast<const uint8_t*>(line_bytes.data()), line_bytes.size()));
  // Answers 400 showing one text to the client and records another as the ending message.
  auto bad = [&](std::string_view shown, std::string recorded) {
    reply_then(http_reply(400, "Bad Request", shown), false, ended(std::move(recorded)));
  };
  size_t space = line.find(' ');
  if (space == std::string::npos) {
    bad("That is not an HTTP request.", fmt::format("An HTTP request the proxy could not read: {}", quoted_text(line)));
    return;
  }
  std::string_view method = std::string_view(line).substr(0, space);
  std::string_view target = std::string_view(line).substr(space + 1);
  target = target.substr(0, target.find(' '));

  if (is_connect(method)) {
    // CONNECT targets default to port 443; on_open_ holds the Done, with any early bytes, until
    // opened() reports success.
    auto where = authority(target, 443);
    if (!where) {
      bad("CONNECT needs a host and a port.", fmt::format("A CONNECT without a host: {}", quoted_text(target)));
      return;
    }
    proto_ = Proto::Connect;
    on_open_ = Done{Done::Kind::Tunnel, std::move(rest), {}, {}, std::nullopt};
    ask_open(std::move(where->host), where->port);
    return;
  }
  if (auto url = ascii::after_prefix_ignoring_case(target, "http://")) {
    auto where = authority(url->substr(0, url->find_first_of("/?#")), 80);
    if (!where) {
      bad("The URL has no host.", fmt::format("A request for a URL with no host: {}", quoted_text(target)));
      return;
    }
    // The error text from plain_request is both shown to the client and recorded.
    auto plain = plain_request(head);
    if (!plain) {
      bad(plain.error().message(), fmt::format("A request for {} the proxy could not forward: {}", quoted_text(target),
                                               plain.error().message()));
      return;
    }
    proto_ = Proto::Plain;
    on_open_ = Done{Done::Kind::Plain, std::move(rest), std::move(plain->head), plain->framing, std::nullopt};
    ask_open(std::move(where->host), where->port);
    return;
  }
  if (ascii::after_prefix_ignoring_case(target, "https://")) {
    bad("An encrypted connection goes through CONNECT, not through a plain request.", "A plain request for an https URL.");
    return;
  }
  // Anything else gets the information page as a needed reply, followed by an empty Done.
  reply_then(information_page(proxy_port_), true, Done{});
}

// Ignored outside Replying. An empty after_reply_ exists only after the SOCKS5 method reply, so it
// leads to the 4-byte request; otherwise the stored Done becomes the step.
void Negotiation::wrote(bool ok) {
  if (stage_ != Stage::Replying) return;
  if (!ok && reply_needed_) {
    end(std::nullopt);
    return;
  }
  if (!after_reply_) {
    stage_ = Stage::Socks5Request;
    step_ = Read{4, true};
    return;
  }
  stage_ = Stage::Finished;
  step_ = std::move(*after_reply_);
  after_reply_.reset();
}

// Ignored outside Opening. On a refusal SOCKS4 always answers 0x5B, SOCKS5 uses refusal_reply's
// code and HTTP its status with the refusal text; the recorded message reads host:port: text. On
// success SOCKS and CONNECT first write a success reply, while a plain request writes none and
// goes straight to its Done.
void Negotiation::opened(const Refusal* refusal) {
  if (stage_ != Stage::Opening) return;
  if (refusal) {
    auto how = refusal_reply(*refusal);
    std::string text = refusal->describe();
    std::string reply = proto_ == Proto::Socks4   ? socks4_reply(0x5B, port_bytes_, v4_)
                        : proto_ == Proto::Socks5 ? socks5_reply(how.socks5)
                                                  : http_reply(how.status, how.reason, text);
    reply_then(std::move(reply), false, ended(fmt::format("{}:{}: {}", host_, port_, text)));
    return;
  }
  switch (proto_) {
    case Proto::Socks4:
      // SOCKS reads ask for exact counts, so no early bytes are left over for the Done.
      reply_then(socks4_reply(0x5A, port_bytes_, v4_), false, Done{Done::Kind::Tunnel, {}, {}, {}, std::nullopt});
      return;
    case Proto::Socks5:
      reply_then(socks5_reply(0x00), false, Done{Done::Kind::Tunnel, {}, {}, {}, std::nullopt});
      return;
    case Proto::Connect:
      reply_then(std::string(kConnected), true, std::move(on_open_));
      return;
    case Proto::Plain:
      stage_ = Stage::Finished;
      step_ = std::move(on_open_);
      return;
  }
}

Scripted run_script(std::span<const uint8_t> input, const Refusal* refusal, uint16_t proxy_port) {
  Scripted out;
  if (input.empty()) return out;
  Negotiation talk(input[0], proxy_port);
  for (;;) {
    const auto& step = talk.next();
    if (auto* r = std::get_if<Negotiation::Read>(&step)) {
      size_t left = input.size() - out.consumed;
      // A read that is not exact takes whatever is left up to n, but having nothing left always
      // stops, so a partial HTTP head returns without a Done.
      if (left == 0 || (r->exact && left < r->n)) return out;
      size_t n = std::min(left, r->n);
      talk.read(input.subspan(out.consumed, n));
      out.consumed += n;
    } else if (auto* w = std::get_if<Negotiation::Write>(&step)) {
      out.written += w->bytes;
      talk.wrote(true);
    } else if (auto* o = std::get_if<Negotiation::Open>(&step)) {
      out.opened = HostPort{o->host, o->port};
      talk.opened(refusal);
    } else {
      out.done = std::get<Negotiation::Done>(step);
      return out;
    }
  }
}

}  // namespace marrowvane_core::proxy
