// Reading and writing whole frames on a stream socket, as steps of asynchronous tasks. A writer
// that shares its socket with another task holds one lock across the whole write; after any
// failure the stream is out of step and given up.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/ipc/frame.h"
#include "core/async/async.h"

namespace marrowvane::ipc {

// Writes the pieces as one frame's body. Nothing is written when they are over the limit.
template <class Stream>
marrowvane_core::async::Task<marrowvane_core::Status> write_ipc_frame(Stream& stream,
                                                                      std::vector<std::string_view> pieces) {
  uint64_t total = 0;
  for (auto p : pieces) total += p.size();
  auto field = frame_length_field(total);
  if (!field) co_return tl::unexpected(std::move(field.error()));
  // Gathered into one write: the large piece is not copied.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size() + 1);
  buffers.emplace_back(field->data(), field->size());
  for (auto p : pieces)
    if (!p.empty()) buffers.emplace_back(p.data(), p.size());
  std::error_code ec;
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return marrowvane_core::fail(marrowvane_core::Error::from_code(ec));
  co_return marrowvane_core::Status{};
}

inline constexpr size_t kFirstBodyChunk = 64 * 1024;

// One body, or nothing at the clean end (the stream ended between frames, or inside the length).
template <class Stream>
marrowvane_core::async::Task<marrowvane_core::Result<std::optional<std::string>>> read_ipc_frame(Stream& stream) {
  std::array<uint8_t, 4> field{};
  std::error_code ec;
  co_await asio::async_read(stream, asio::buffer(field), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::optional<std::string>{};
  if (ec) co_return marrowvane_core::fail(marrowvane_core::Error::from_code(ec));
  auto len = parse_frame_length(field);
  if (!len) co_return tl::unexpected(std::move(len.error()));
  // The body grows as its bytes arrive, doubling: a length announced and never sent costs the
  // reader no more than what did come.
  std::string body;
  size_t have = 0;
  while (have < *len) {
    const size_t want = std::min<size_t>(*len, std::max(kFirstBodyChunk, have * 2));
    body.resize(want);
    co_await asio::async_read(stream, asio::buffer(body.data() + have, want - have),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return marrowvane_core::fail("unexpected end of stream", marrowvane_core::ErrorKind::Io);
    if (ec) co_return marrowvane_core::fail(marrowvane_core::Error::from_code(ec));
    have = want;
  }
  co_return std::optional<std::string>{std::move(body)};
}

}  // namespace marrowvane::ipc
