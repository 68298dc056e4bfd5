/*
 * Drives the proxy's handshake for SOCKS4, SOCKS5 and HTTP through run_script over a fixed input.
 * Each test checks what was written back, which target was opened, how many bytes were consumed
 * and how the run ended. A Done of kind Tunnel or Plain hands over the bytes that followed the
 * handshake as first. A refusal passed in becomes each protocol's own error reply plus a recorded
 * message. The HTTP tests also fix the reply format, the head size limit, the rewriting of plain
 * requests and the parsing of host and port.
 */
#include "core/proxy/negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp = marrowvane_core::proxy;
using marrowvane_core::protocol::TunnelFailure;
using Kind = mp::Negotiation::Done::Kind;

namespace {

// Builds a byte string from small integers, so protocol bytes can be written out literally.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The port is the proxy's own, named on its information page; with a null refusal the requested
// target is opened.
mp::Scripted run(const std::string& input, const mp::Refusal* refusal = nullptr, uint16_t port = 1080) {
  return mp::run_script(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()), refusal, port);
}

// Version 5 offering one method, 0, meaning no authentication; the proxy accepts it with 5, 0.
const std::string kSocks5Hello = bytes({5, 1, 0});
const std::string kSocks5Accept = bytes({5, 0});
// A SOCKS5 reply with the given code and an all-zero IPv4 address and port, as the proxy sends it.
std::string socks5_ok(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

}  // namespace

TEST(Socks4, ConnectsByAddressOrNameAndEchoesTheRequest) {
  // The SOCKS4 header is version, command, two port bytes and four address bytes. The user id u
  // ends at its NUL, so 10 bytes are consumed and tail stays in the stream rather than in first.
  auto by_address = run(bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "u" + bytes({0}) + "tail");
  ASSERT_TRUE(by_address.done);
  EXPECT_EQ(by_address.done->kind, Kind::Tunnel);
  EXPECT_EQ(by_address.opened, (mp::HostPort{"10.0.0.1", 80}));
  // The reply echoes port and address after 0x5A, the SOCKS4 code for a granted request.
  EXPECT_EQ(by_address.written, bytes({0, 0x5A, 0, 80, 10, 0, 0, 1}));
  EXPECT_EQ(by_address.consumed, 10u) << "nothing meant for the tunnel is taken";
  EXPECT_TRUE(by_address.done->first.empty());

  auto by_name = run(bytes({4, 1, 1, 187, 0, 0, 0, 1}) + "me" + bytes({0}) + "example.com" + bytes({0}));
  EXPECT_EQ(by_name.opened, (mp::HostPort{"example.com", 443}));
  EXPECT_EQ(by_name.written, bytes({0, 0x5A, 1, 187, 0, 0, 0, 1}));

  auto zero = run(bytes({4, 1, 0, 80, 0, 0, 0, 0, 0}) + "not a host" + bytes({0}));
  EXPECT_EQ(zero.opened, (mp::HostPort{"0.0.0.0", 80}));
  EXPECT_EQ(zero.consumed, 9u);
}

TEST(Socks4, UserIdsEndWithin256BytesAndOnlyConnectIsServed) {
  // A 256-byte user id is accepted; one more byte ends the run with nothing written and nothing
  // opened.
  auto longest = run(bytes({4, 1, 0, 80, 10, 0, 0, 1}) + std::string(256, 'x') + bytes({0}));
  ASSERT_TRUE(longest.done);
  EXPECT_EQ(longest.done->kind, Kind::Tunnel);

  auto endless = run(bytes({4, 1, 0, 80, 10, 0, 0, 1}) + std::string(257, 'x') + bytes({0}));
  ASSERT_TRUE(endless.done);
  EXPECT_EQ(endless.done->message, "A SOCKS4 request that never ended.");
  EXPECT_EQ(endless.written, "");
  EXPECT_FALSE(endless.opened);

  // Command 2 is answered with 0x5B, the refusal code, still echoing port and address.
  auto bind = run(bytes({4, 2, 0, 80, 10, 0, 0, 1, 0}));
  EXPECT_EQ(bind.written, bytes({0, 0x5B, 0, 80, 10, 0, 0, 1}));
  EXPECT_EQ(bind.done->message, "A program asked for SOCKS4 command 2; only connecting is supported.");
  EXPECT_FALSE(bind.opened);

  // Input that ends inside the user id leaves the run with no result.
  auto cut = run(bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "abc");
  EXPECT_FALSE(cut.done) << "the stream ended inside the user id";
}

TEST(Socks5, Greetings) {
  // A method list without 0, or with no methods at all, gets 5, 0xFF. The list 2, 0 contains 0 and
  // is accepted, but the request that follows is version 4. Address type 2 and command 3 get reply
  // codes 8 and 7 after the acceptance.
  struct Case {
    std::string input;
    std::string written;
    std::optional<std::string> message;
  } cases[] = {
      {bytes({5, 1, 2}), bytes({5, 0xFF}), "A program insisted on authenticating with the proxy."},
      {bytes({5, 0}), bytes({5, 0xFF}), "A program insisted on authenticating with the proxy."},
      {bytes({5, 2, 2, 0}) + bytes({4, 1, 0, 1}), bytes({5, 0}), "A SOCKS5 request from a different version."},
      {kSocks5Hello + bytes({5, 1, 0, 2, 9, 9}), kSocks5Accept + socks5_ok(8),
       "A SOCKS5 address of a kind the proxy does not know (2)."},
      {kSocks5Hello + bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 53}), kSocks5Accept + socks5_ok(7),
       "A program asked for SOCKS command 3; only connecting is supported."},
  };
  for (auto& c : cases) {
    auto r = run(c.input);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.done->message, c.message);
    EXPECT_FALSE(r.opened);
  }
  // An unknown address type ends before its port: the two bytes after it stay unread.
  EXPECT_EQ(run(kSocks5Hello + bytes({5, 1, 0, 2, 9, 9})).consumed, 7u);
  // A command other than connect is answered only after the whole request.
  EXPECT_FALSE(run(kSocks5Hello + bytes({5, 3, 0, 1, 1, 2, 3, 4, 0})).done);
}

TEST(Socks5, ConnectsToEachKindOfAddress) {
  struct Case {
    std::string address;
    mp::HostPort opened;
  } cases[] = {
      {bytes({1, 192, 168, 1, 2}), {"192.168.1.2", 8080}},
      {bytes({3, 11}) + "example.com", {"example.com", 8080}},
      {bytes({3, 0}), {"", 8080}},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), {"::1", 8080}},
      {bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}), {"2001:db8::5", 8080}},
  };
  for (auto& c : cases) {
    // Port bytes 0x1F and 0x90 give 31 × 256 + 144 = 8080. A zero-length domain opens an empty
    // host, and IPv6 is written in compressed text.
    auto r = run(kSocks5Hello + bytes({5, 1, 0}) + c.address + bytes({0x1F, 0x90}));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.done->kind, Kind::Tunnel);
    EXPECT_EQ(r.opened, c.opened);
    EXPECT_EQ(r.written, kSocks5Accept + socks5_ok(0));
  }
}

TEST(Refusals, EachKindHasItsStatusCodesAndText) {
  using R = mp::Refusal;
  // Each refusal maps to an HTTP status, a SOCKS5 reply code and a text, and the same refusal is
  // fed through all three protocols. A Refused with a reason shows that reason; an empty one shows
  // the failure kind in parentheses. The recorded message puts the target first as host:port.
  struct Case {
    R refusal;
    std::string status_line;
    int socks5;
    std::string text;
  } cases[] = {
      {R{R::NotConnected{}}, "HTTP/1.1 503 Service Unavailable", 0x03,
       "The computer this traffic goes through is not connected."},
      {R{R::Refused{"", TunnelFailure::NotAllowed}}, "HTTP/1.1 403 Forbidden", 0x02,
       "Refused by the other computer (NotAllowed)."},
      {R{R::Refused{"", TunnelFailure::Unresolved}}, "HTTP/1.1 502 Bad Gateway", 0x04,
       "Refused by the other computer (Unresolved)."},
      {R{R::Refused{"", TunnelFailure::Refused}}, "HTTP/1.1 502 Bad Gateway", 0x05,
       "Refused by the other computer (Refused)."},
      {R{R::Refused{"", TunnelFailure::Timeout}}, "HTTP/1.1 504 Gateway Timeout", 0x06,
       "Refused by the other computer (Timeout)."},
      {R{R::Refused{"Port 22 is closed.", TunnelFailure::Other}}, "HTTP/1.1 502 Bad Gateway", 0x01,
       "Port 22 is closed."},
      {R{R::Unreachable{"no answer in time"}}, "HTTP/1.1 502 Bad Gateway", 0x01,
       "The other computer could not be reached: no answer in time"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.refusal.describe(), c.text);
    std::string recorded = "example.com:80: " + c.text;

    auto s5 = run(kSocks5Hello + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0, 80}), &c.refusal);
    EXPECT_EQ(s5.written, kSocks5Accept + socks5_ok(c.socks5));
    EXPECT_EQ(s5.done->message, recorded);

    auto s4 = run(bytes({4, 1, 0, 80, 0, 0, 0, 9, 0}) + "example.com" + bytes({0}), &c.refusal);
    EXPECT_EQ(s4.written, bytes({0, 0x5B, 0, 80, 0, 0, 0, 9}));
    EXPECT_EQ(s4.done->message, recorded);

    auto http = run("CONNECT example.com:80 HTTP/1.1\r\n\r\n", &c.refusal);
    // Characters 9 to 11 of the status line hold the code, and from 13 on the reason phrase, for
    // example 503 and Service Unavailable.
    EXPECT_EQ(http.written, mp::http_reply(std::stoi(c.status_line.substr(9, 3)), c.status_line.substr(13), c.text));
    EXPECT_EQ(http.written.substr(0, c.status_line.size() + 2), c.status_line + "\r\n");
    EXPECT_EQ(http.done->message, recorded);
  }
}

TEST(Http, ConnectTunnelsWithWhatFollowedTheHead) {
  // A CONNECT without a port gets 443, and the bytes after the blank line go into first for the
  // tunnel.
  auto r = run("CONNECT example.com HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01hello");
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.opened, (mp::HostPort{"example.com", 443}));
  EXPECT_EQ(r.written, "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(r.done->kind, Kind::Tunnel);
  EXPECT_EQ(std::string(r.done->first.begin(), r.done->first.end()), "\x16\x03\x01hello");

  // The method matches in any letter case, and a bracketed IPv6 host loses its brackets.
  EXPECT_EQ(run("connect [::1]:8080 HTTP/1.1\r\n\r\n").opened, (mp::HostPort{"::1", 8080}));
}

TEST(Http, BadRequestsAreAnsweredAndRecorded) {
  // Each malformed request gets a 400 with a short text for the program, while the recorded
  // message quotes what was read.
  struct Case {
    std::string input;
    std::string shown;
    std::string recorded;
  } cases[] = {
      {"HELLO\r\n\r\n", "That is not an HTTP request.", "An HTTP request the proxy could not read: \"HELLO\""},
      {"CONNECT host: HTTP/1.1\r\n\r\n", "CONNECT needs a host and a port.", "A CONNECT without a host: \"host:\""},
      {"CONNECT  x HTTP/1.1\r\n\r\n", "CONNECT needs a host and a port.", "A CONNECT without a host: \"\""},
      {"GET http:///path HTTP/1.1\r\n\r\n", "The URL has no host.", "A request for a URL with no host: \"http:///path\""},
      {"GET HTTPS://example.com/ HTTP/1.1\r\n\r\n",
       "An encrypted connection goes through CONNECT, not through a plain request.", "A plain request for an https URL."},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "A request body with no way to tell where it ends.",
       "A request for \"http://a/\" the proxy could not forward: A request body with no way to tell where it ends."},
  };
  for (auto& c : cases) {
    auto r = run(c.input);
    ASSERT_TRUE(r.done) << c.input;
    EXPECT_EQ(r.written, mp::http_reply(400, "Bad Request", c.shown)) << c.input;
    EXPECT_EQ(r.done->message, c.recorded);
    EXPECT_FALSE(r.opened);
  }
  // Content-Length 4 counts the text No. plus the newline that the reply appends.
  EXPECT_EQ(mp::http_reply(400, "Bad Request", "No."),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\nNo.\n");
  EXPECT_EQ(mp::quoted("a\"b\\c\r\n\t\x01"), "\"a\\\"b\\\\c\\r\\n\\t\\u{1}\"");
}

TEST(Http, RequestsToTheProxyItselfGetTheInformationPage) {
  // A request for a bare path rather than a full URL is answered with this page naming the
  // listening port, and no message is recorded. GET and DELETE alike get it, and a doubled space
  // before the path is tolerated.
  std::string body =
      "This is Marrowvane, routing this computer's internet traffic through another computer.\n"
      "Use 127.0.0.1:3128 as a SOCKS5 or HTTP proxy.\n";
  std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::string input : {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "DELETE  / HTTP/1.1\r\n\r\n"}) {
    auto r = run(input, nullptr, 3128);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.written, page);
    EXPECT_EQ(r.done->message, std::nullopt);
    EXPECT_FALSE(r.opened);
  }
}

TEST(Http, HeadsAreLimitedTo64KiB) {
  // Builds a head of exactly total bytes: the 19-byte start, filler, and the closing CRLF CRLF.
  auto head_of = [](size_t total) {
    std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // 65536 bytes fit the limit; 65537 bytes get a 431 and are recorded.
  auto fits = run(head_of(65536));
  ASSERT_TRUE(fits.done);
  EXPECT_EQ(fits.done->message, std::nullopt) << "the blank line came within the read that passed the limit";
  auto too_large = run(head_of(65537));
  ASSERT_TRUE(too_large.done);
  EXPECT_EQ(too_large.written, mp::http_reply(431, "Request Header Fields Too Large", "The request head is too large."));
  EXPECT_EQ(too_large.done->message, "An HTTP request head larger than 64 KB.");
  // Bytes that never form a head and stay under the limit neither finish nor get a reply.
  auto never = run(std::string("\x16\x03\x01\x02\x00", 5) + std::string(1000, 'z'));
  EXPECT_FALSE(never.done) << "a TLS hello waits for the connection's deadline";
  EXPECT_EQ(never.written, "");
}

TEST(Http, PlainRequestsGoToTheUrlsHostWithTheHeadRewritten) {
  // The target is opened directly with nothing written back, Proxy-Connection is dropped and
  // Connection: close is added.
  auto r = run("GET http://user:pw@example.com:8080/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
               "Content-Length: 10\r\n\r\nbody");
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.opened, (mp::HostPort{"example.com", 8080}));
  EXPECT_EQ(r.written, "");
  EXPECT_EQ(r.done->kind, Kind::Plain);
  // Sent on in origin form, naming the URL's host and port; the URL's user information goes.
  EXPECT_EQ(r.done->head, "GET /a?b HTTP/1.1\r\nHost: example.com:8080\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
  // Framing comes from Content-Length 10 even though only 4 body bytes have arrived, and those 4
  // travel in first.
  EXPECT_EQ(r.done->framing, (mp::BodyFraming{mp::BodyFraming::Kind::Length, 10}));
  EXPECT_EQ(std::string(r.done->first.begin(), r.done->first.end()), "body");
  // An http URL with no port opens port 80.
  EXPECT_EQ(run("GET http://example.com HTTP/1.1\r\n\r\n").opened, (mp::HostPort{"example.com", 80}));
}

TEST(Authority, SplitsHostAndPort) {
  // The default port fills in when none is given, everything up to the last @ is dropped, a
  // leading + on the port is accepted, and a bare IPv6 host keeps the default port. Empty,
  // sign-only, negative or too-large ports, non-digits and broken brackets fail.
  struct Case {
    std::string text;
    std::optional<mp::HostPort> want;
  } cases[] = {
      {"example.com", mp::HostPort{"example.com", 443}},
      {"example.com:80", mp::HostPort{"example.com", 80}},
      {"u:p@example.com:+81", mp::HostPort{"example.com", 81}},
      {"a@b@host:1", mp::HostPort{"host", 1}},
      {":80", mp::HostPort{"", 80}},
      {"[::1]", mp::HostPort{"::1", 443}},
      {"[::1]:8080", mp::HostPort{"::1", 8080}},
      {"::1", mp::HostPort{"::1", 443}},
      {"host:65535", mp::HostPort{"host", 65535}},
      {"", std::nullopt},
      {"user@", std::nullopt},
      {"host:", std::nullopt},
      {"host:+", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:8a", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(mp::authority(c.text, 443), c.want) << c.text;
  // CONNECT matches in any letter case but must be the whole word.
  EXPECT_TRUE(mp::is_connect("cOnNeCt"));
  EXPECT_FALSE(mp::is_connect("CONNECTX"));
}
