#include "core/proxy/plain.h"

#include <gtest/gtest.h>

namespace mp = marrowvane_core::proxy;
using Framing = mp::BodyFraming;

namespace {
const std::string kLine = "POST http://h/ HTTP/1.1\r\n";
const std::string kClose = "Connection: close\r\n\r\n";
}  // namespace

TEST(PlainRequest, RewritesTheHeadAndFindsTheFraming) {
  struct Case {
    std::string headers;
    std::string kept;
    Framing framing;
  } cases[] = {
      {"", "", {Framing::Kind::Length, 0}},
      {"Host: h\r\nCONNECTION: keep-alive\r\nkeep-alive: 5\r\nProxy-Connection: x\r\nConnection : y\r\n",
       "Host: h\r\nConnection : y\r\n", {Framing::Kind::Length, 0}},
      {"X-Spaced:   a b \t\r\n", "X-Spaced: a b\r\n", {Framing::Kind::Length, 0}},
      {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n", {Framing::Kind::Chunked, 0}},
      {"Content-Length: 5\r\nContent-Length: 5, 5\r\n", "Content-Length: 5\r\nContent-Length: 5, 5\r\n",
       {Framing::Kind::Length, 5}},
      {"Content-Length: 3\r\nTransfer-Encoding: Chunked\r\n", "Transfer-Encoding: Chunked\r\n",
       {Framing::Kind::Chunked, 0}},
  };
  for (auto& c : cases) {
    auto got = mp::plain_request(kLine + c.headers + "\r\n");
    ASSERT_TRUE(got) << c.headers << got.error().message();
    EXPECT_EQ(got->head, kLine + c.kept + kClose);
    EXPECT_EQ(got->framing, c.framing) << c.headers;
  }
}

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
  EXPECT_EQ(mp::plain_request(kLine + "Content-Length: 18446744073709551615\r\n\r\n")->framing.length, UINT64_MAX);
}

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
    EXPECT_EQ(got ? std::optional<uint64_t>(*got) : std::nullopt, c.size) << c.line;
    if (!got) EXPECT_EQ(got.error().kind(), marrowvane_core::ErrorKind::InvalidData);
  }
}
