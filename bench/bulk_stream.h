// One bulk stream over a QUIC connection, the yardstick of the transport and link-test
// benchmarks.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "transport/transport.h"

namespace marrowvane_bench {

// Reads the next one-way stream the peer opens to its end; gives the bytes read.
inline asio::awaitable<size_t> read_whole_uni(std::shared_ptr<marrowvane_transport::Connection> connection) {
  auto r = co_await connection->accept_uni();
  size_t got = 0;
  for (;;) {
    auto ch = co_await (*r)->read_chunk(1 << 20);
    if (!ch || !*ch) break;
    got += (*ch)->size();
  }
  co_return got;
}

// Writes `total` bytes, `chunk` after `chunk`, on a new one-way stream of `from` while `to`
// reads it to its end; gives the bytes read.
inline asio::awaitable<size_t> bulk_across(std::shared_ptr<marrowvane_transport::Connection> from,
                                           std::shared_ptr<marrowvane_transport::Connection> to, size_t total,
                                           marrowvane_transport::SharedBytes chunk) {
  using namespace asio::experimental::awaitable_operators;
  auto send = [](std::shared_ptr<marrowvane_transport::Connection> from, size_t total,
                 marrowvane_transport::SharedBytes chunk) -> asio::awaitable<void> {
    auto s = co_await from->open_uni();
    for (size_t sent = 0; sent < total; sent += chunk->size()) {
      std::vector<marrowvane_transport::SharedBytes> one;
      one.push_back(chunk);
      auto op = (*s)->write_chunks(std::move(one));
      co_await std::move(op);
    }
    (*s)->finish();
  };
  auto a = send(std::move(from), total, std::move(chunk));
  auto b = read_whole_uni(std::move(to));
  co_return co_await (std::move(a) && std::move(b));
}

}  // namespace marrowvane_bench
