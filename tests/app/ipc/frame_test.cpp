/*
 * Tests the framing between window and core. Each frame has a 4-byte big-endian length field
 * capped at MAX_IPC_BODY, then a body whose first byte picks its kind: JSON, video with its
 * header, icon, or unknown. The frames are read and written whole over a connected local socket
 * pair. The socket tests drive asio coroutines on one io_context through run_on, with writer and
 * reader running side by side where a frame outgrows the socket buffer.
 */
#include "app/ipc/frame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "app/ipc/frame_io.h"
#include <asio/co_spawn.hpp>

namespace marrowvane::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
namespace mc = marrowvane_core;
// The kind byte 0 that opens a JSON body, built with an explicit length because a plain "\0"
// literal would give an empty view.
const std::string_view kJsonKind("\0", 1);

TEST(FrameLength, LimitOnBothSides) {
  EXPECT_EQ(*frame_length_field(0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(*frame_length_field(MAX_IPC_BODY), (std::array<uint8_t, 4>{0x00, 0x40, 0x04, 0x00}));
  // The first refused size is one past the limit, and its field 00 40 04 01 read big-endian makes
  // MAX_IPC_BODY 4195328. A size that needs more than 32 bits gets its own message.
  EXPECT_EQ(frame_length_field(4'195'329).error().message(), "a message of 4195329 bytes is over the limit");
  EXPECT_EQ(frame_length_field(uint64_t{1} << 32).error().message(), "a message too long to frame");

  const std::array<uint8_t, 4> at_limit{0x00, 0x40, 0x04, 0x00}, over{0x00, 0x40, 0x04, 0x01},
      huge{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*parse_frame_length(at_limit), MAX_IPC_BODY);
  EXPECT_EQ(parse_frame_length(over).error().message(), "a message of 4195329 bytes is over the limit");
  // Reading checks the same limit, so a length field of all ones is refused as too large.
  EXPECT_EQ(parse_frame_length(huge).error().message(), "a message of 4294967295 bytes is over the limit");
}

TEST(FrameBody, Kinds) {
  EXPECT_EQ(std::get<JsonFrame>(*parse_frame_body(std::string("\0{\"a\":1}", 8))).text, "{\"a\":1}");
  // The first byte alone sets the kind. An empty body has none, and unknown kinds come back as
  // UnknownFrame rather than JSON, even a bare '{'.
  EXPECT_FALSE(std::get<UnknownFrame>(*parse_frame_body("")).kind.has_value());
  EXPECT_EQ(std::get<UnknownFrame>(*parse_frame_body("\x07xyz")).kind, 7);
  EXPECT_EQ(std::get<UnknownFrame>(*parse_frame_body("{}")).kind, '{');

  VideoHeader h{0x0102030405060708, 42, 0xDEADBEEF, true};
  auto head = video_header_bytes(h);
  std::string exact(head.begin(), head.end());
  const std::string with_picture = exact + "pic";
  auto v = std::get<VideoFrameBody>(*parse_frame_body(with_picture));
  EXPECT_EQ(v.header.stream, h.stream);
  EXPECT_EQ(v.header.frame, 42u);
  EXPECT_EQ(v.header.extra, 0xDEADBEEF);
  EXPECT_TRUE(v.header.key);
  EXPECT_EQ(v.picture, "pic");
  EXPECT_EQ(std::get<VideoFrameBody>(*parse_frame_body(exact)).picture, "");
  // Whatever follows the header is the picture, possibly empty; a body cut to 21 bytes is too
  // short for the header.
  EXPECT_EQ(parse_frame_body(exact.substr(0, 21)).error().message(), "a frame of video too short for its header");

  const std::string icon_bytes = icon_body("mac", "PNG\nbytes");
  auto icon = std::get<IconFrame>(*parse_frame_body(icon_bytes));
  EXPECT_EQ(icon.name, "mac");
  EXPECT_EQ(icon.image, "PNG\nbytes");
  EXPECT_EQ(std::get<IconFrame>(*parse_frame_body(icon_body("", "x"))).name, "");
  // An icon body is the name, a newline, then the image, which may itself hold newlines. An empty
  // name reads, but a missing newline or a name that is not valid UTF-8 is refused.
  for (std::string bad : {std::string("\x02no newline"), std::string("\x02\xFF\xFE\nimg")})
    EXPECT_EQ(parse_frame_body(bad).error().message(), "the core sent an icon with no name") << bad;
}

struct Pair {
  asio::io_context ctx;
  Socket a{ctx}, b{ctx};
  Pair() { asio::local::connect_pair(a, b); }
};

// Wraps read_ipc_frame as a task for run_on; a nullopt value is the clean end of the stream.
mc::async::Task<mc::Result<std::optional<std::string>>> read_one(Socket& s) { co_return co_await read_ipc_frame(s); }

// Runs the task on the context the sockets belong to.
template <class T>
T run_on(asio::io_context& ctx, mc::async::Task<T> task) {
  // The completion handler stores the result or rethrows what the task threw. restart lets the
  // context run again after an earlier run ran out of work. run returns once no work is left, so
  // *out is set only if the task finished.
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.restart();
  ctx.run();
  return std::move(*out);
}

TEST(FrameSocket, WholeFramesAndTheCleanEnd) {
  Pair p;
  // One byte below the limit, plus the kind byte, makes a body of exactly MAX_IPC_BODY.
  const std::string big(MAX_IPC_BODY - 1, 'x');
  std::optional<mc::Status> sent;
  // The writer runs beside the reader: a 4 MiB frame does not fit in the socket's buffer.
  // Named so that the captures outlive the coroutines.
  auto writer = [&]() -> mc::async::Task<mc::Status> {
    // Named pieces: GCC cannot keep a braced list's array across a suspension.
    std::vector<std::string_view> first{kJsonKind, big}, empty, last{"x", std::string_view(big).substr(0, 3)};
    if (auto s = co_await write_ipc_frame(p.a, first); !s) co_return s;
    // A frame with no pieces is an empty body, which reads back as an empty string rather than as
    // the end.
    if (auto s = co_await write_ipc_frame(p.a, empty); !s) co_return s;
    auto done = co_await write_ipc_frame(p.a, last);
    // Closing after the last frame gives the fourth read its clean end.
    p.a.close();
    co_return done;
  };
  auto reader = [&]() -> mc::async::Task<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await read_ipc_frame(p.b);
      EXPECT_TRUE(r.has_value());
      out.push_back(r ? *r : std::nullopt);
    }
    co_return out;
  };
  asio::co_spawn(p.ctx, writer(), [&](std::exception_ptr, mc::Status s) { sent = s; });
  auto got = run_on(p.ctx, reader());
  ASSERT_TRUE(sent && *sent);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->size(), MAX_IPC_BODY);
  EXPECT_EQ(got[1], std::string());
  EXPECT_EQ(got[2], "xxxx");
  EXPECT_FALSE(got[3].has_value());
}

TEST(FrameSocket, OverLimitWritesNothing) {
  Pair p;
  const std::string big(MAX_IPC_BODY, 'x');
  // MAX_IPC_BODY bytes plus the kind byte is 4195329, one over the limit, so the write is refused
  // before any byte is sent.
  auto sent = run_on(p.ctx, write_ipc_frame(p.a, {kJsonKind, big}));
  EXPECT_EQ(sent.error().message(), "a message of 4195329 bytes is over the limit");
  p.a.close();
  auto r = run_on(p.ctx, read_one(p.b));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value()) << "nothing was written before the close";
}

// What a peer that stops partway leaves the reader with.
TEST(FrameSocket, CutStreams) {
  struct Case {
    std::string bytes;
    bool clean_end;
    std::string error;
  };
  // Fewer than four bytes of a length field count as a clean end. A whole length with a short
  // body, or an over-limit length, is an error.
  const Case cases[] = {
      {"", true, ""},
      {std::string("\0", 1), true, ""},
      {std::string("\0\0\0", 3), true, ""},
      {std::string("\0\0\0\x05" "ab", 6), false, "unexpected end of stream"},
      {std::string("\0\x40\x04\x01" "ab", 6), false, "a message of 4195329 bytes is over the limit"},
  };
  for (const auto& c : cases) {
    Pair p;
    asio::write(p.a, asio::buffer(c.bytes));
    p.a.close();
    auto r = run_on(p.ctx, read_one(p.b));
    if (c.clean_end) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace marrowvane::ipc
