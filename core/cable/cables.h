// The shared state of every cable link, which is also the extra transport the peer-to-peer
// endpoint runs next to UDP: datagrams that arrive on a cable wait in one receive queue for the
// endpoint; datagrams the endpoint sends go into the outgoing queue of the cable that carries
// the peer.
//
// Threads: every call may come from any thread. `pipes` and `peers` are two mutexes, each held
// for one lookup, insert or removal, never while waiting and never together (`pipes` is always
// released before `peers` is taken). Sending never waits: a full outgoing queue drops the
// segment, as a lost datagram that QUIC recovers.
//
// Lifetime: `Cables` is a handle; copies share one state, which lives until the last copy and
// the bound endpoint are gone. When it goes, `changes` says `gone`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/channel.h"
#include "core/async/sync.h"
#include "core/error.h"

namespace marrowvane_core::cable {

using Key = std::array<uint8_t, 32>;
using Frame = std::vector<uint8_t>;

// The transport identifier of a cable address, and the room of the queues.
inline constexpr uint64_t kCableTransportId = 0x4D434C45;
inline constexpr size_t kReceiveRoom = 1024;
inline constexpr size_t kOutgoingRoom = 256;

// A cable's address in the endpoint's text form of extra-transport addresses: the transport
// identifier and the address bytes in lower-case hexadecimal, "4d434c45/00000001".
std::string address_of(uint32_t number);
// The cable number of an address; fails "not a cable's address" for another transport's
// address or one whose data is not 4 bytes.
Result<uint32_t> number_of(std::string_view address);

// How the cable links stand: moves whenever a cable comes up, changes its peer or goes;
// `gone` once the state itself has ended.
struct Changes {
  uint64_t count = 0;
  bool gone = false;
  bool operator==(const Changes&) const = default;
};

// A received datagram: the cable it came in on and its bytes.
using Arrival = std::pair<uint32_t, Frame>;

// The cables that are up: the sending end of each one's outgoing queue.
struct Open {
  async::Sender<Frame> tx;
};

struct Inner {
  Key key{};
  std::atomic<uint32_t> next{1};
  mutable std::mutex pipes_lock;
  std::map<uint32_t, Open> pipes;
  mutable std::mutex peers_lock;
  std::map<Key, uint32_t> peers;
  async::Sender<Arrival> recv_tx;
  mutable std::mutex recv_rx_lock;
  std::optional<async::Receiver<Arrival>> recv_rx;
  async::Watch<Changes> changes;

  ~Inner();
  // The fields by name, for debug output.
  std::string debug() const;
};

// One received datagram as the endpoint takes it: its length in its buffer and where it came from.
struct Received {
  size_t length = 0;
  std::string from;
};

// The receive side, bound once to one endpoint.
class CableEndpoint {
 public:
  // Fills the buffers in order with waiting datagrams and reports how many it filled. Waits
  // while none is queued; with no buffers at all it reports 0 at once. A datagram longer than
  // its buffer is dropped (a debug line) and the next one tried in its place. Fails "the cables
  // have closed" once no cable can send any more and nothing is queued.
  async::Task<Result<size_t>> recv(std::span<const std::span<uint8_t>> buffers, std::span<Received> sources);
  // This endpoint's own cable addresses: none, ever.
  async::Watch<std::vector<std::string>> addrs() const { return addrs_; }
  // One datagram per receive buffer.
  static constexpr size_t kDatagramsPerBuffer = 1;
  std::string debug() const;

 private:
  friend class Cables;
  CableEndpoint(std::shared_ptr<Inner> inner, async::Receiver<Arrival> rx)
      : inner_(std::move(inner)), rx_(std::move(rx)) {}
  // Moves what is queued now into `waiting_`, up to n in all.
  void top_up(size_t n);
  // Hands `waiting_` over to the buffers; the number filled.
  size_t hand_over(std::span<const std::span<uint8_t>> buffers, std::span<Received> sources);

  std::shared_ptr<Inner> inner_;
  async::Receiver<Arrival> rx_;
  std::deque<Arrival> waiting_;
  async::Watch<std::vector<std::string>> addrs_;
};

// The send side.
class CableSender {
 public:
  // Whether the address is a cable's.
  static bool owns(std::string_view address);
  // Offers the contents to the cable, cut into segments of `segment` bytes when given (0 counts
  // as 1), else whole. Never waits. Fails "not a cable's address", "that cable is not plugged
  // in" or "that cable was pulled out".
  Status send(std::string_view address, std::span<const uint8_t> contents,
              std::optional<size_t> segment = std::nullopt) const;
  // The outgoing queue of the cable at this address while it is up; nothing otherwise.
  std::optional<async::Sender<Frame>> queue_of(std::string_view address) const;
  std::string debug() const;

 private:
  friend class Cables;
  explicit CableSender(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

class Cables {
 public:
  // Empty tables, numbers from 1, a receive queue of 1,024 datagrams (fewer where a test or a
  // fuzz target wants it full quickly).
  explicit Cables(const Key& key, size_t receive_room = kReceiveRoom);

  const Key& key() const { return inner_->key; }
  // The next cable number (wraps after 2^32 numbers).
  uint32_t take_number() const { return inner_->next.fetch_add(1); }
  // The cable address of the cable that carries this peer, if one does.
  std::optional<std::string> addr_of(const Key& peer) const;
  async::Watch<Changes> changes() const { return inner_->changes; }
  // Whether this cable is up: its far end's hello was taken.
  bool is_up(uint32_t number) const {
    std::lock_guard lock(inner_->pipes_lock);
    return inner_->pipes.contains(number);
  }

  // Hands the receive side to an endpoint, once; the second time fails "these cables are
  // already bound to an endpoint".
  Result<CableEndpoint> bind() const;
  CableSender sender() const { return CableSender(inner_); }

  // What a cable link does as it comes up, is told another peer, and ends.
  void register_cable(uint32_t number, async::Sender<Frame> outgoing, const Key& peer) const;
  void point_at(uint32_t number, const Key& peer) const;
  void unregister(uint32_t number) const;
  void advance() const;
  // Where a cable link puts the datagrams that arrive on it (it waits while the queue is full).
  async::Sender<Arrival> receive_queue() const { return inner_->recv_tx; }

  std::string debug() const { return inner_->debug(); }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace marrowvane_core::cable
