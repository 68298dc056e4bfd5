// The sending side of an offer: the copy (or set of files) offered to a peer, one item of it
// opened for sending, and the reading of that item chunk by chunk. Also what an arriving chunk
// or a writer's report leads to on the receiving side (`Outcome`). Both sides cut items the
// same way: chunk n holds bytes [n × 65,536, min((n + 1) × 65,536, len)).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/protocol/clipboard.h"

namespace marrowvane_core::transfer {

namespace fs = std::filesystem;

inline constexpr uint64_t kChunkSize = 65'536;

// len ÷ 65,536 rounded up; an empty item is one empty chunk; a count past u32 is u32's largest.
uint32_t chunk_count(uint64_t len);

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
// Where an offered item's content is: in memory, or in a file.
using Source = std::variant<Bytes, fs::path>;

// One offered item taken out of its offer, so it can be read without it.
struct Opening {
  Source source;
  protocol::ClipItem item;
  uint64_t seq = 0;
  uint16_t index = 0;
};

// The copy or file set this computer offered to a peer. An item's position is its item number.
struct OutgoingClipboard {
  std::vector<std::pair<Source, protocol::ClipItem>> items;
  uint64_t seq = 0;

  std::vector<protocol::ClipItem> manifest() const;
  // Nothing for another offer's seq or an item number past the end.
  std::optional<Opening> opening(uint64_t seq, uint16_t item) const;
};

// An opened item, owned by one sending task. Any chunk may be asked for first; chunks asked for
// in order are read on without seeking.
class ChunkReader {
 public:
  // Opens a file source for reading ("opening {path}" on failure); a memory source needs nothing.
  static Result<ChunkReader> open(Opening opening);

  ChunkReader(ChunkReader&& o) noexcept;
  ChunkReader& operator=(ChunkReader&&) = delete;
  ChunkReader(const ChunkReader&) = delete;
  ~ChunkReader();

  // Chunk n, or nothing once n is past the last. Content that runs out before the offered
  // length fails ("file is shorter than the {len} bytes offered"); the reader stays usable.
  Result<std::optional<protocol::Blob>> chunk(uint32_t n);

  uint32_t chunks() const { return chunks_; }
  uint64_t len() const { return len_; }

 private:
  ChunkReader() = default;
  std::optional<uint64_t> position_;
  Bytes bytes_;
  int fd_ = -1;
  uint64_t seq_ = 0;
  uint64_t len_ = 0;
  uint32_t chunks_ = 0;
  uint16_t index_ = 0;
};

// What an arriving chunk or a writer's report leads to.
struct Outcome {
  // More is to come, or a file's last chunk went to the writer (then received == total).
  struct Progress {
    uint64_t received = 0;
    uint64_t total = 0;
  };
  // An item collected in memory is complete and its hash matched.
  struct Arrived {
    std::vector<uint8_t> bytes;
    protocol::ClipItem item;
  };
  // A partial file is complete and verified.
  struct Saved {
    fs::path path;
    protocol::ClipItem item;
  };
  // `local`: this computer failed to keep what arrived; otherwise what arrived was wrong.
  struct Failed {
    std::string reason;
    bool local = false;
  };
  // Belongs to nothing expected, to a parked item, or is a stale copy from before a resume.
  struct Ignored {};

  // Written out, since the nested records are complete only inside member bodies.
  Outcome() : value(Ignored{}) {}
  template <class T>
  Outcome(T v) : value(std::move(v)) {}

  std::variant<Progress, Arrived, Saved, Failed, Ignored> value;
};

}  // namespace marrowvane_core::transfer
