// Puts the chunks of asked-for items back together on the receiving computer: in memory (texts,
// pictures) with a running hash, or through the writer thread into partial files. Decides
// whether each chunk is the one expected, keeps within the announced length, checks the hash,
// parks file items while their peer is away, tells the peer where to carry on, and gives up
// items that stalled. Used only under the receiving side's lock; never does file input or output
// beyond creating an empty partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/sync.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/protocol/clipboard.h"
#include "core/transfer/chunks.h"
#include "core/transfer/hash.h"
#include "core/transfer/writer.h"

namespace marrowvane_core::transfer {

// A memory buffer starts with room for at most this much.
inline constexpr uint64_t kMemoryReserve = 16'777'216;
// An item whose sender said it was done, but with chunks missing, goes after this much quiet.
inline constexpr auto kDoneQuiet = std::chrono::seconds(15);
// Any other item goes after a day without activity.
inline constexpr auto kIdleLimit = std::chrono::seconds(86'400);

// (peer, seq, item).
using ItemKey = std::tuple<std::string, uint64_t, uint16_t>;

// One request to carry on: the values of a FileResume.
struct Resume {
  std::string hash;
  uint64_t seq = 0;
  uint32_t from = 0;
  uint16_t item = 0;
  bool operator==(const Resume&) const = default;
};

struct Expired {
  std::string peer;
  std::string reason;
  uint64_t seq = 0;
  uint16_t item = 0;
};

struct Partial {
  struct Memory {
    std::vector<uint8_t> bytes;
    Sha256 hash;
  };
  struct File {
    fs::path path;
    uint64_t key = 0;
  };
  std::variant<Memory, File> sink;
  protocol::ClipItem item;
  clock::Instant last;
  uint64_t received = 0;
  uint32_t next = 0;
  bool parked = false;
  bool resumed = false;
  bool sender_done = false;
};

class Reassembler {
 public:
  explicit Reassembler(std::function<void(writer::Written)> on_written) : writer_(std::move(on_written)) {}

  // Registers an item collected in memory; one already under the key is discarded.
  void expect(const std::string& peer, uint64_t seq, uint16_t item, protocol::ClipItem offered);
  // Registers an item written to a file: creates `path` (0600, never over anything).
  Status expect_file(const std::string& peer, uint64_t seq, uint16_t item, protocol::ClipItem offered,
                     const fs::path& path);
  // The permit goes with a file chunk to the writer; otherwise it is let go on return.
  Outcome on_chunk(const std::string& peer, protocol::Blob blob, async::Permit permit);
  std::optional<Outcome> written(writer::Written report);
  void sender_done(const std::string& peer, uint64_t seq, uint16_t item);
  bool cancel(const std::string& peer, uint64_t seq, uint16_t item);
  // Keeps the peer's file items of the `keep` offers, parked; drops every other of its items.
  void park_peer(const std::string& peer, const std::set<uint64_t>& keep);
  // Un-parks the peer's items; one Resume each, by (seq, item).
  std::vector<Resume> resume_peer(const std::string& peer);
  // Drops the peer's items of offers not in `keep`; gives their (seq, item).
  std::vector<std::pair<uint64_t, uint16_t>> forget_peer_except(const std::string& peer,
                                                                const std::set<uint64_t>& keep);
  std::vector<Expired> expire(clock::Instant now);

  // Queries for the limits on offers: every file item still expected (parked ones included).
  const std::map<ItemKey, Partial>& partials() const { return partials_; }
  const writer::Writer& writer() const { return writer_; }
  writer::Writer& writer() { return writer_; }

 private:
  void discard(Partial& partial);

  writer::Writer writer_;
  std::map<ItemKey, Partial> partials_;
  std::map<uint64_t, ItemKey> finishing_;
  std::map<std::string, clock::Instant> last_chunk_;
  uint64_t next_key_ = 0;
};

}  // namespace marrowvane_core::transfer
