#include "net/framing.h"

#include <algorithm>
#include <memory>

#include <asio/this_coro.hpp>

#include "core/async/task.h"
#include "core/clock.h"

namespace marrowvane_net {

namespace {

// Reads the 4 length bytes; nothing when the stream ended before the first of them and
// clean_end allows it.
asio::awaitable<Result<std::optional<std::array<uint8_t, 4>>>> read_length_bytes(RecvStream& recv, bool clean_end) {
  std::array<uint8_t, 4> out{};
  size_t have = 0;
  while (have < 4) {
    auto read = recv.read_chunk(4 - have);
    auto chunk = co_await std::move(read);
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (!*chunk) {
      if (have == 0 && clean_end) co_return std::optional<std::array<uint8_t, 4>>{};
      co_return fail(marrowvane_transport::finished_early(have));
    }
    std::copy((*chunk)->begin(), (*chunk)->end(), out.begin() + have);
    have += (*chunk)->size();
  }
  co_return std::optional(out);
}

// Up to `missing` bytes of a frame: those already arrived are taken without arming a timer;
// otherwise one wait, woken once all of them are there (or the stream ended or failed), for at
// most `wait`. Nothing when that time passed first.
asio::awaitable<std::optional<Result<std::optional<Bytes>>>> next_piece(RecvStream& recv, size_t missing,
                                                                        clock::Duration wait) {
  if (auto ready = recv.read_ready(missing)) co_return std::move(ready);
  auto read = async::timeout(wait, recv.read_at_least(missing, missing));
  co_return co_await std::move(read);
}

}  // namespace

asio::awaitable<Status> write_frame(SendStream& send, std::span<const uint8_t> body) {
  if (body.size() > MAX_FRAME) co_return fail("frame too large", ErrorKind::InvalidData);
  // Built straight into the buffer the stream keeps: the body is copied once, as a raw write
  // of the same bytes copies it.
  auto frame = std::make_shared<Bytes>(body.size() + 4);
  put_frame_length(frame->data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame->begin() + 4);
  std::vector<marrowvane_transport::SharedBytes> chunks;
  chunks.push_back(std::move(frame));
  auto write = send.write_chunks(std::move(chunks));
  co_return co_await std::move(write);
}

Status append_frame_parts(std::vector<marrowvane_transport::SharedBytes>& chunks, std::span<const uint8_t> head,
                          Bytes body) {
  if (head.size() + body.size() > MAX_FRAME) return fail(Error("frame too large", ErrorKind::InvalidData));
  auto first = std::make_shared<Bytes>(head.size() + 4);
  put_frame_length(first->data(), static_cast<uint32_t>(head.size() + body.size()));
  std::copy(head.begin(), head.end(), first->begin() + 4);
  chunks.push_back(std::move(first));
  if (!body.empty()) chunks.push_back(std::make_shared<const Bytes>(std::move(body)));
  return {};
}

asio::awaitable<Status> write_frame_parts(SendStream& send, std::span<const uint8_t> head, Bytes body) {
  std::vector<marrowvane_transport::SharedBytes> chunks;
  if (auto framed = append_frame_parts(chunks, head, std::move(body)); !framed) co_return framed;
  auto write = send.write_chunks(std::move(chunks));
  co_return co_await std::move(write);
}

asio::awaitable<Status> write_owned_frame(SendStream& send, Bytes body) {
  auto write = write_frame_parts(send, {}, std::move(body));
  co_return co_await std::move(write);
}

asio::awaitable<Status> write_frame_within(std::chrono::seconds timeout, SendStream& send,
                                           std::span<const uint8_t> body) {
  auto write = async::timeout(timeout, write_frame(send, body));
  auto done = co_await std::move(write);
  if (!done) co_return failf("the other end took nothing in for {}s", timeout.count());
  co_return std::move(*done);
}

asio::awaitable<Result<uint32_t>> read_frame_length(RecvStream& recv, size_t limit) {
  auto read = read_length_bytes(recv, false);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return decode_frame_length(**bytes, limit);
}

asio::awaitable<Result<Bytes>> read_frame_body(RecvStream& recv, size_t length) {
  Bytes out;
  if (length == 0) co_return out;
  while (out.size() < length) {
    size_t missing = length - out.size();
    // A body that comes slower than one wake for all of it is taken as far as it came and
    // waited for again: only a wait that saw no byte at all gives it up.
    auto next = next_piece(recv, missing, CHUNK_WAIT);
    auto piece = co_await std::move(next);
    Result<std::optional<Bytes>> chunk;
    if (piece) {
      chunk = std::move(*piece);
    } else {
      // A wait given up by our caller is no stall: it says so, as every cancelled wait does.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return fail(async::interrupted_error());
      auto look = recv.read_arrived(missing);
      chunk = co_await std::move(look);
      if (chunk && *chunk && (*chunk)->empty()) co_return failf("a frame stopped arriving {} bytes short", missing);
    }
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (!*chunk) co_return failf("stream ended {} bytes short of a frame", missing);
    auto& got = **chunk;
    // The whole body in one piece is taken as it is rather than copied.
    if (out.empty() && got.size() == length) co_return std::move(got);
    if (out.empty()) out.reserve(std::min<size_t>(length, std::max<size_t>(65'536, got.size())));
    if (out.size() + got.size() > out.capacity())
      out.reserve(std::min(length, std::max(out.capacity() * 2, out.size() + got.size())));
    out.insert(out.end(), got.begin(), got.end());
  }
  co_return out;
}

asio::awaitable<Result<Bytes>> read_frame_with_deadline(RecvStream& recv, size_t limit) {
  auto read_length = read_frame_length(recv, limit);
  auto length = co_await std::move(read_length);
  if (!length) co_return fail(std::move(length.error()));
  auto read_body = read_frame_body(recv, *length);
  co_return co_await std::move(read_body);
}

asio::awaitable<Result<std::optional<HeadedFrame>>> read_headed_frame(RecvStream& recv, size_t limit,
                                                                      size_t head_size) {
  auto read = read_length_bytes(recv, true);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return fail(std::move(bytes.error()));
  if (!*bytes) co_return std::optional<HeadedFrame>{};
  auto length = decode_frame_length(**bytes, limit);
  if (!length) co_return fail(std::move(length.error()));
  if (*length < head_size) co_return failf("frame is {} bytes, too short", *length);
  // The whole head has one deadline.
  const auto deadline = clock::now() + CHUNK_WAIT;
  Bytes head;
  while (head.size() < head_size) {
    auto next = next_piece(recv, head_size - head.size(), deadline - clock::now());
    auto chunk = co_await std::move(next);
    if (!chunk) co_return fail("a frame stopped arriving inside its header", ErrorKind::TimedOut);
    if (!*chunk) co_return fail(std::move(chunk->error()));
    if (!**chunk) co_return fail(marrowvane_transport::finished_early(head.size()));
    head.insert(head.end(), (**chunk)->begin(), (**chunk)->end());
  }
  co_return std::optional(HeadedFrame{std::move(head), *length - head_size});
}

asio::awaitable<Result<protocol::Message>> read_message_within(RecvStream& recv, std::chrono::seconds timeout,
                                                               std::string_view what) {
  auto read = async::timeout(timeout, read_frame_with_deadline(recv, HANDSHAKE_FRAME_LIMIT));
  auto body = co_await std::move(read);
  if (!body) co_return failf("no {}", what);
  if (!*body) co_return fail(std::move(body->error()));
  co_return protocol::Message::decode(std::span<const uint8_t>(**body));
}

}  // namespace marrowvane_net
