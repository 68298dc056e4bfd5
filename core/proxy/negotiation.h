// What a program says it wants of the proxy, read without I/O: SOCKS4 and SOCKS4a, SOCKS5
// (no authentication, connect only), HTTP CONNECT, plain http:// requests, and the
// information page for a request addressed to the proxy itself.
//
// `Negotiation` is fed what the stream gives and told how writes and the opening went; it says
// what to do next. The connection task carries its steps out; tests and fuzzing drive it with
// byte scripts. SOCKS fields are asked for exactly and strings byte by byte, so no byte meant
// for the tunnel is taken by a SOCKS negotiation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/proxy/opener.h"
#include "core/proxy/plain.h"

namespace marrowvane_core::proxy {

// A CONNECT target or an URL's authority as host and port, as url::host_port reads it (an IPv6
// address may come bare), with the default port where none is written.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};
std::optional<HostPort> authority(std::string_view text, uint16_t default_port);
bool is_connect(std::string_view method);
// A text as a quoted string with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// The replies, byte for byte.
std::string socks4_reply(uint8_t code, std::span<const uint8_t, 2> port, std::span<const uint8_t, 4> address);
std::string socks5_reply(uint8_t code);
std::string http_reply(int status, std::string_view reason, std::string_view message);
std::string information_page(uint16_t proxy_port);

// How each protocol answers a refusal.
struct RefusalReply {
  int status = 502;
  std::string_view reason;
  uint8_t socks5 = 0x01;
};
RefusalReply refusal_reply(const Refusal& refusal);

inline constexpr size_t kHeadStep = 4096;
inline constexpr size_t kHeadLimit = 65535;

class Negotiation {
 public:
  // Read: exactly n bytes (SOCKS), or at most n (an HTTP head step). The end of the stream or
  // a failed read ends the negotiation with nothing sent and nothing recorded.
  struct Read {
    size_t n;
    bool exact;
  };
  // Write the bytes to the program. `needed`: when the write fails, end with nothing recorded;
  // otherwise a failed write is passed over.
  struct Write {
    std::string bytes;
    bool needed;
  };
  struct Open {
    std::string host;
    uint16_t port;
  };
  struct Done {
    enum class Kind { Tunnel, Plain, Ended };
    Kind kind = Kind::Ended;
    // Tunnel: what goes into the tunnel first; Plain: the body bytes read with the head.
    std::vector<uint8_t> first;
    // Plain: the rewritten head and the body's framing.
    std::string head;
    BodyFraming framing;
    // Ended: the text recorded as the proxy's last error, when there is one.
    std::optional<std::string> message;
  };
  using Step = std::variant<Read, Write, Open, Done>;

  Negotiation(uint8_t first_byte, uint16_t proxy_port);

  // What to do now. After a Read, call read(); after a Write, wrote(); after an Open, opened().
  const Step& next() const { return step_; }
  // The bytes read (not empty; for an exact read, all n of them).
  void read(std::span<const uint8_t> bytes);
  void wrote(bool ok);
  // No refusal: the tunnel is open.
  void opened(const Refusal* refusal);

 private:
  enum class Stage {
    Socks4Head, Socks4User, Socks4Host,
    Socks5Greeting, Socks5Methods, Socks5Request, Socks5NameLength, Socks5Address, Socks5Port,
    HttpHead,
    Replying, Opening, Finished,
  };
  enum class Proto { Socks4, Socks5, Connect, Plain };

  void end(std::optional<std::string> message);
  void reply_then(std::string bytes, bool needed, Done then);
  void socks4_after_strings();
  void socks5_after_port();
  void http_head_complete(size_t head_len);
  void ask_open(std::string host, uint16_t port);

  uint16_t proxy_port_;
  Stage stage_;
  Proto proto_ = Proto::Socks4;
  Step step_;
  // Replying: where a successful (or passed-over) write leads.
  std::optional<Done> after_reply_;
  bool reply_needed_ = false;

  std::vector<uint8_t> buffer_;
  uint8_t command_ = 0;
  uint8_t address_type_ = 0;
  std::array<uint8_t, 2> port_bytes_{};
  std::array<uint8_t, 4> v4_{};
  std::string text_;
  std::string host_;
  uint16_t port_ = 0;
  Done on_open_;
};

// A negotiation carried out over a byte script, for tests and fuzzing: reads are served from
// `input` (its first byte is the peeked one), what is written is collected, and an opening gets
// `refusal` (none: a tunnel). The end of the script ends the negotiation as a closed stream
// would.
struct Scripted {
  std::string written;
  std::optional<HostPort> opened;
  // None when the script ran out first.
  std::optional<Negotiation::Done> done;
  size_t consumed = 0;
};
Scripted run_script(std::span<const uint8_t> input, const Refusal* refusal, uint16_t proxy_port);

}  // namespace marrowvane_core::proxy
