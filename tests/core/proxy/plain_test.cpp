/*
 * Tests three request-side helpers, each driven by a table of cases with their expected output or
 * error message. `plain_request` rewrites a proxy-style HTTP request head into the head the server
 * is sent, and finds how the body is framed. `chunk_size` reads one chunk-size line. `ChunkedBody`
 * walks a chunked body fed to it in pieces, passes its bytes on and says when it ended or failed.
 * The tests fix both what is kept or refused and which failure is reported when several apply.
 */
#include "core/proxy/plain.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

namespace mp = marrowvane_core::proxy;
using Framing = mp::BodyFraming;

namespace {
// Absolute-form request line shared by the header cases; kSent below is what it becomes.
const std::string kLine = "POST http://h/ HTTP/1.1\r\n";
// What the server is sent in its place: the origin form and the URL's host.
const std::string kSent = "POST / HTTP/1.1\r\nHost: h\r\n";
// Every rewritten head ends with this, so the cases list only the headers kept between Host and
// it.
const std::string kClose = "Connection: close\r\n\r\n";
}  // namespace

// The cases show the rules. Connection, Keep-Alive, Proxy-Connection and the client's Host are
// dropped whatever their case. "Connection : y", with a space before the colon, is kept as an
// ordinary header. Values are trimmed at both ends. A Transfer-Encoding ending in chunked means
// Chunked. Repeated equal Content-Lengths, even "5, 5", give Length 5. When Content-Length and
// chunked meet, Content-Length is dropped. No headers at all means Length 0.
TEST(PlainRequest, RewritesTheHeadAndFindsTheFraming) {
  struct Case {
    std::string headers;
    std::string kept;
    Framing framing;
  } cases[] = {
      {"", "", {Framing::Kind::Length, 0}},
      {"Host: h\r\nCONNECTION: keep-alive\r\nkeep-alive: 5\r\nProxy-Connection: x\r\nConnection : y\r\n",
       "Connection : y\r\n", {Framing::Kind::Length, 0}},
      {"X-Spaced:   a b \t\r\n", "X-Spaced: a b\r\n", {Framing::Kind::Length, 0}},
      {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n", {Framing::Kind::Chunked, 0}},
      {"Content-Length: 5\r\nContent-Length: 5, 5\r\n", "Content-Length: 5\r\nContent-Length: 5, 5\r\n",
       {Framing::Kind::Length, 5}},
      {"Content-Length: 3\r\nTransfer-Encoding: Chunked\r\n", "Transfer-Encoding: Chunked\r\n",
       {Framing::Kind::Chunked, 0}},
  };
  for (auto& c : cases) {
    // The blank line ends the head; the expected head puts the URL's Host first and Connection:
    // close last.
    auto got = mp::plain_request(kLine + c.headers + "\r\n");
    // The message is only evaluated when the assertion fails, so error() is read only on a
    // failure.
    ASSERT_TRUE(got) << c.headers << got.error().message();
    EXPECT_EQ(got->head, kSent + c.kept + kClose);
    EXPECT_EQ(got->framing, c.framing) << c.headers;
  }
}

// The rewrite keeps the port in Host, reads the scheme in any case, and turns an empty path into
// "/", also before a query. It drops the fragment and the user part, keeps an IPv6 literal
// bracketed, and replaces a client Host header, here lower-case, with the URL's.
TEST(PlainRequest, SendsTheServerTheOriginFormAndTheUrlsHost) {
  struct Case {
    std::string head;
    std::string sent;
  } cases[] = {
      {"GET http://host:8090/ HTTP/1.1\r\nHost: host:8090\r\n", "GET / HTTP/1.1\r\nHost: host:8090\r\n"},
      {"GET HTTP://Host HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: Host\r\n"},
      {"GET http://h?q=1 HTTP/1.0\r\n", "GET /?q=1 HTTP/1.0\r\nHost: h\r\n"},
      {"GET http://h/a/b?c#frag HTTP/1.1\r\n", "GET /a/b?c HTTP/1.1\r\nHost: h\r\n"},
      {"GET http://user:secret@[::1]:81/x HTTP/1.1\r\nX: 1\r\nhost: elsewhere\r\n",
       "GET /x HTTP/1.1\r\nHost: [::1]:81\r\nX: 1\r\n"},
      // A target already in origin form is left as it came, Host included.
      {"GET /page HTTP/1.1\r\nHost: h\r\n", "GET /page HTTP/1.1\r\nHost: h\r\n"},
  };
  for (auto& c : cases) {
    auto got = mp::plain_request(c.head + "\r\n");
    ASSERT_TRUE(got) << c.head;
    EXPECT_EQ(got->head, c.sent + kClose) << c.head;
  }
}

// Where several problems apply, the table fixes which one is reported. A folded line met before a
// colon-less one wins, and the reverse also holds. A bad Transfer-Encoding is reported before a
// bad Content-Length even when Content-Length comes first. Content-Length is still checked when
// chunked framing is used. Only plain decimal digits within 64 bits are accepted.
TEST(PlainRequest, RefusesWhatCannotBeForwardedFirstFailureFirst) {
  struct Case {
    std::string headers;
    std::string message;
  } cases[] = {
      {" folded: x\r\n", "A header folded over two lines."},
      {"Host: h\r\n\tmore\r\nno colon\r\n", "A header folded over two lines."},
      {"no colon\r\n Folded: x\r\n", "A header with no colon."},
      {"Transfer-Encoding: chunked, gzip\r\n", "A request body with no way to tell where it ends."},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "A request body with no way to tell where it ends."},
      {"Content-Length: x\r\nTransfer-Encoding: gzip\r\n", "A request body with no way to tell where it ends."},
      {"Content-Length: +5\r\n", "A Content-Length that is not a number."},
      {"Content-Length: -5\r\n", "A Content-Length that is not a number."},
      {"Content-Length: 5,\r\n", "A Content-Length that is not a number."},
      {"Content-Length: 18446744073709551616\r\n", "A Content-Length that is not a number."},
      {"Transfer-Encoding: chunked\r\nContent-Length: abc\r\n", "A Content-Length that is not a number."},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "Two different Content-Lengths."},
  };
  for (auto& c : cases) {
    auto got = mp::plain_request(kLine + c.headers + "\r\n");
    ASSERT_FALSE(got) << c.headers;
    EXPECT_EQ(got.error().message(), c.message) << c.headers;
  }
  // The largest 64-bit value is accepted; the refused value in the table is one more.
  EXPECT_EQ(mp::plain_request(kLine + "Content-Length: 18446744073709551615\r\n\r\n")->framing.length, UINT64_MAX);
}

// Sizes are hex in either case, may have surrounding spaces and a ";" extension, and may end in a
// bare LF. Sixteen f's is the most; a seventeenth digit overflows. An empty line, no digits, a
// sign and an "0x" prefix are refused, each as InvalidData.
TEST(ChunkSize, ReadsHexSizesAndIgnoresExtensions) {
  struct Case {
    std::string line;
    std::optional<uint64_t> size;
  } cases[] = {
      {"1a\r\n", 26},        {"1A;name=value\r\n", 26}, {"  f \r\n", 15}, {"0\n", 0},
      {"ffffffffffffffff\r\n", UINT64_MAX},
      {"10000000000000000\r\n", std::nullopt}, {"\r\n", std::nullopt}, {";x\r\n", std::nullopt},
      {"g\r\n", std::nullopt}, {"-1\r\n", std::nullopt}, {"0x10\r\n", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = mp::chunk_size(c.line);
    // Turns the Result into an optional so success and failure compare against one column.
    EXPECT_EQ(got ? std::optional<uint64_t>(*got) : std::nullopt, c.size) << c.line;
    if (!got) EXPECT_EQ(got.error().kind(), marrowvane_core::ErrorKind::InvalidData);
  }
}

// The cases cover trailers and bare-LF lines being consumed, and bytes after the end being left
// unread. A body cut mid-chunk is not a failure but leaves cut_short set. An unfinished trailer
// line is held back from the output. A bad size line such as "zz" is still passed on, while an
// 8192-byte line with no end passes nothing.
TEST(ChunkedBody, FindsTheEndAndPassesEveryByteOnAsItCame) {
  struct Case {
    std::string body;
    // Bytes after the body's end, which must stay unread.
    std::string after;
    // The failure once every byte is given (empty: none); cut short: the failure if the stream ends.
    std::string failure;
    std::string cut_short;
    // What goes on when it is not the whole body: a line is held back until it ends.
    std::optional<std::string> passed = std::nullopt;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "GET /next", "", ""},
      {"3;ext=1\r\nabc\r\n2\nde\r\n0\r\nTrailer: x\r\n\r\n", "", "", ""},
      {"0\n\n", "rest", "", ""},
      {"5\r\nhel", "", "", "the request body ended early"},
      {"5\r\nhello\r\n0\r\nTrailer", "", "", "a chunk line that never ended", "5\r\nhello\r\n0\r\n"},
      {"zz\r\n", "5\r\nhello", "a chunk size that is not a number", ""},
      {"ffffffffffffffff\r\n", "", "a chunk too large", ""},
      {std::string(8192, '1'), "", "a chunk line that never ended", "", ""},
  };
  for (auto& c : cases) {
    std::string all = c.body + c.after;
    // Views the string's bytes without copying, as the span take reads from.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(all.data()), all.size());
    // Whole, and one byte at a time: the same end and the same bytes on.
    for (size_t piece : {all.size() + 1, size_t{1}}) {
      mp::ChunkedBody body;
      std::vector<uint8_t> out;
      size_t used = 0;
      marrowvane_core::Status status;
      // Stops at the end of input, once the body is done or at the first failure, so the "after"
      // bytes are never offered once the end is found.
      while (used < bytes.size() && !body.done() && status) {
        auto in = bytes.subspan(used, std::min(piece, bytes.size() - used));
        auto before = in.size();
        status = body.take(in, out);
        // take shrinks its span by what it consumed, so the difference in size is the count of
        // bytes read.
        used += before - in.size();
      }
      SCOPED_TRACE(c.body + " in pieces of " + std::to_string(piece));
      // A broken size line goes on as it came.
      EXPECT_EQ(std::string(out.begin(), out.end()), c.passed.value_or(c.body));
      if (c.failure.empty()) {
        EXPECT_TRUE(status);
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.failure);
        EXPECT_EQ(status.error().kind(), marrowvane_core::ErrorKind::InvalidData);
      }
      // done holds only for a complete body: no failure and nothing still owed.
      EXPECT_EQ(body.done(), c.failure.empty() && c.cut_short.empty());
      if (!c.cut_short.empty()) EXPECT_EQ(body.cut_short().message(), c.cut_short);
    }
  }
}
