// One bulk stream over a QUIC connection, the yardstick of the transport and link-test
// benchmarks.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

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

}  // namespace marrowvane_bench
