// The byte pipe a cable link runs over: anything that reads and writes bytes asynchronously (a
// phone's USB accessory endpoints, a socket, an in-process pipe).
//
// One reader and one writer may use a stream at the same time. A cancelled read or write leaves
// nothing behind: bytes a cancelled read would have returned stay in the stream. After the stream
// was dropped by one end, the other's reads give the end (0) and its writes fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "core/async/task.h"
#include "core/error.h"

namespace marrowvane_core::cable {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads between 1 and buffer.size() bytes (buffer not empty); 0 only at the end of the stream.
  virtual async::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) = 0;
  // Writes between 1 and bytes.size() bytes; 0 only when the stream can take no more.
  virtual async::Task<Result<size_t>> write_some(std::span<const uint8_t> bytes) = 0;
};

// Two streams joined back to back in this process, each direction holding at most `room` bytes
// in flight (a write waits for room). For tests, benchmarks and fakes of a phone's end.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> byte_pipe(size_t room = 64 * 1024);

// A stream over a connected stream socket or pipe descriptor, which it takes over and closes;
// its waits run on `ex`.
Result<std::unique_ptr<ByteStream>> fd_stream(int fd, const async::Executor& ex);

}  // namespace marrowvane_core::cable
