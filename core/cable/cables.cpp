/*
 * Implements the cable transport's shared state and its three handles. Cables updates the tables
 * as links come up, change peer or end. CableSender finds a cable by its text address and offers
 * segments to that cable's outgoing queue without waiting. CableEndpoint drains the single receive
 * queue into the caller's buffers. address_of and number_of are inverses for every 32-bit number.
 * The receive queue's receiving end stays in Inner until bind moves it out, and that is why
 * binding succeeds only once.
 */
#include "core/cable/cables.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <asio/this_coro.hpp>

#include "core/identity.h"
#include "core/log.h"

namespace marrowvane_core::cable {

namespace {

constexpr std::string_view kCablesLog = "marrowvane_core::cable::transport";

Error not_a_cable() { return Error("not a cable's address", ErrorKind::InvalidInput); }

// Accepts 1 to 16 hex digits with nothing else around them, which is at most what fits in 64 bits;
// "" and "1g" both give nothing.
std::optional<uint64_t> hex_number(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string key_text(const Key& k) { return identity::to_hex(k); }

}  // namespace

// ":08x" pads to the exact 8 digits number_of demands, so 255 gives "4d434c45/000000ff" and reads
// back as 255.
std::string address_of(uint32_t number) { return fmt::format("{:x}/{:08x}", kCableTransportId, number); }

Result<uint32_t> number_of(std::string_view address) {
  auto slash = address.find('/');
  if (slash == std::string_view::npos) return fail(not_a_cable());
  auto id = hex_number(address.substr(0, slash));
  auto data = address.substr(slash + 1);
  // The data is exactly 4 bytes: 8 hexadecimal digits.
  if (!id || *id != kCableTransportId || data.size() != 8) return fail(not_a_cable());
  // Eight hex digits never exceed 0xffffffff, so the cast cannot drop bits.
  auto number = hex_number(data);
  if (!number) return fail(not_a_cable());
  return static_cast<uint32_t>(*number);
}

// Publishing gone tells watchers the state has ended. This runs once the last Cables copy, the
// senders and the endpoint have released Inner.
Inner::~Inner() {
  auto now = changes.get();
  now.gone = true;
  changes.set(now);
}

std::string Inner::debug() const {
  std::string pipe_list, peer_list;
  {
    std::lock_guard lock(pipes_lock);
    // The pipes and peers locks are taken one after the other, never together.
    for (auto& [n, open] : pipes) pipe_list += fmt::format("{}{}: Open", pipe_list.empty() ? "" : ", ", n);
  }
  {
    std::lock_guard lock(peers_lock);
    for (auto& [k, n] : peers)
      peer_list += fmt::format("{}{}: {}", peer_list.empty() ? "" : ", ", identity::short_(key_text(k)), n);
  }
  bool bound;
  {
    std::lock_guard lock(recv_rx_lock);
    // An empty recv_rx means bind has already taken the receiver.
    bound = !recv_rx.has_value();
  }
  auto c = changes.get();
  return fmt::format("Inner {{ key: {}, next: {}, pipes: {{{}}}, peers: {{{}}}, recv_tx: Sender, recv_rx: {}, changes: {} }}",
                     identity::short_(key_text(key)), next.load(), pipe_list, peer_list,
                     bound ? "None" : "Some(Receiver)", c.count);
}

// The sending end stays in Inner so every link can share it through receive_queue. The receiving
// end waits in recv_rx until bind takes it.
Cables::Cables(const Key& key, size_t receive_room) : inner_(std::make_shared<Inner>()) {
  inner_->key = key;
  auto [tx, rx] = async::channel<Arrival>(receive_room);
  inner_->recv_tx = std::move(tx);
  inner_->recv_rx.emplace(std::move(rx));
}

std::optional<std::string> Cables::addr_of(const Key& peer) const {
  std::lock_guard lock(inner_->peers_lock);
  auto it = inner_->peers.find(peer);
  if (it == inner_->peers.end()) return std::nullopt;
  return address_of(it->second);
}

Result<CableEndpoint> Cables::bind() const {
  std::optional<async::Receiver<Arrival>> rx;
  {
    std::lock_guard lock(inner_->recv_rx_lock);
    // Swapping under the lock leaves recv_rx empty, so a second or concurrent bind finds nothing
    // and fails.
    rx.swap(inner_->recv_rx);
  }
  if (!rx) return fail("these cables are already bound to an endpoint");
  return CableEndpoint(inner_, std::move(*rx));
}

void Cables::register_cable(uint32_t number, async::Sender<Frame> outgoing, const Key& peer) const {
  std::optional<Open> replaced;
  {
    std::lock_guard lock(inner_->pipes_lock);
    // operator[] creates the slot if it is absent. Whatever Open was there is moved into replaced
    // and destroyed after the pipes lock is released.
    auto& slot = inner_->pipes[number];
    replaced.emplace(std::move(slot));
    slot = Open{std::move(outgoing)};
  }
  // The replaced entry is dropped outside the lock.
  replaced.reset();
  // Unlike point_at, this does not erase other peers that already map to this number.
  std::lock_guard lock(inner_->peers_lock);
  inner_->peers[peer] = number;
}

void Cables::point_at(uint32_t number, const Key& peer) const {
  std::lock_guard lock(inner_->peers_lock);
  // Every peer that pointed at this cable is erased first, so afterwards exactly one peer maps to
  // this number.
  std::erase_if(inner_->peers, [&](const auto& entry) { return entry.second == number; });
  inner_->peers[peer] = number;
}

void Cables::unregister(uint32_t number) const {
  std::optional<Open> removed;
  {
    std::lock_guard lock(inner_->pipes_lock);
    if (auto it = inner_->pipes.find(number); it != inner_->pipes.end()) {
      removed.emplace(std::move(it->second));
      inner_->pipes.erase(it);
    }
  }
  removed.reset();
  std::lock_guard lock(inner_->peers_lock);
  // The peers are cleared only after the pipe is gone. Between the two steps, addr_of can still
  // name a cable that is_up already denies.
  std::erase_if(inner_->peers, [&](const auto& entry) { return entry.second == number; });
}

void Cables::advance() const {
  auto now = inner_->changes.get();
  // Each call raises count by one, so watchers see a new value even though no other field changes.
  ++now.count;
  inner_->changes.set(now);
}

void CableEndpoint::top_up(size_t n) {
  // Takes only what try_recv has ready now. It stops at an empty queue, or once waiting_ holds n
  // arrivals.
  while (waiting_.size() < n) {
    auto item = rx_.try_recv();
    if (!item) return;
    waiting_.push_back(std::move(*item));
  }
}

size_t CableEndpoint::hand_over(std::span<const std::span<uint8_t>> buffers, std::span<Received> sources) {
  size_t n = std::min(buffers.size(), sources.size());
  size_t i = 0;
  while (i < n && !waiting_.empty()) {
    auto [number, frame] = std::move(waiting_.front());
    waiting_.pop_front();
    // An oversized frame is consumed without advancing i, so the same buffer takes the next frame.
    // Example: with 1200-byte buffers and frames of 1500 and 900, the 1500 is dropped and the 900
    // fills buffer 0.
    if (frame.size() > buffers[i].size()) {
      log::debug(kCablesLog, "cable {}: dropped a frame of {} bytes", number, frame.size());
      continue;
    }
    if (!frame.empty()) std::memcpy(buffers[i].data(), frame.data(), frame.size());
    // A slot that already names this cable keeps its text: no new string per datagram.
    sources[i].length = frame.size();
    // number_of fails on an empty or foreign string, so that comparison is unequal and the address
    // is written.
    if (number_of(sources[i].from) != number) sources[i].from = address_of(number);
    ++i;
  }
  return i;
}

async::Task<Result<size_t>> CableEndpoint::recv(std::span<const std::span<uint8_t>> buffers,
                                                std::span<Received> sources) {
  size_t n = std::min(buffers.size(), sources.size());
  if (n == 0) co_return size_t{0};
  for (;;) {
    top_up(n);
    if (waiting_.empty()) {
      // This waits only when nothing at all is queued. The one arrival is then topped up with
      // whatever else came in meanwhile.
      auto next = co_await rx_.recv();
      if (!next) {
        // A failed receive is reported as Interrupted if this coroutine was cancelled, and as the
        // queue closing otherwise.
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return fail(async::interrupted_error());
        co_return fail("the cables have closed");
      }
      waiting_.push_back(std::move(*next));
      top_up(n);
    }
    // If every waiting frame was too large, filled is 0. The loop then waits again rather than
    // returning 0, which callers would read as having no buffers.
    if (size_t filled = hand_over(buffers, sources); filled > 0) co_return filled;
  }
}

std::string CableEndpoint::debug() const {
  return fmt::format("CableEndpoint {{ inner: {}, rx: Receiver, waiting: {} items, addrs: [] }}", inner_->debug(),
                     waiting_.size());
}

// Only the transport id is checked, not the data length, so an address can be owned here yet still
// fail in number_of.
bool CableSender::owns(std::string_view address) {
  auto slash = address.find('/');
  auto id = hex_number(address.substr(0, slash));
  return slash != std::string_view::npos && id && *id == kCableTransportId;
}

Status CableSender::send(std::string_view address, std::span<const uint8_t> contents,
                         std::optional<size_t> segment) const {
  auto number = number_of(address);
  if (!number) return fail(number.error());
  async::Sender<Frame> tx;
  {
    std::lock_guard lock(inner_->pipes_lock);
    auto it = inner_->pipes.find(*number);
    if (it == inner_->pipes.end()) return fail("that cable is not plugged in", ErrorKind::NotConnected);
    // The sender is copied out so the pushes below run without the pipes lock held.
    tx = it->second.tx;
  }
  // Example: 3000 bytes with segment 1200 give pieces of 1200, 1200 and 600. With no segment they
  // go as one piece, and empty contents send nothing.
  const size_t step = segment ? std::max<size_t>(*segment, 1) : std::max<size_t>(contents.size(), 1);
  for (size_t off = 0; off < contents.size(); off += step) {
    auto piece = contents.subspan(off, std::min(step, contents.size() - off));
    auto refused = tx.try_send(Frame(piece.begin(), piece.end()));
    // A full queue drops only that piece and the loop carries on; only a closed queue fails the
    // call.
    if (refused && refused->why == async::SendFailure::Closed)
      return fail("that cable was pulled out", ErrorKind::NotConnected);
  }
  return {};
}

std::optional<async::Sender<Frame>> CableSender::queue_of(std::string_view address) const {
  auto number = number_of(address);
  if (!number) return std::nullopt;
  std::lock_guard lock(inner_->pipes_lock);
  auto it = inner_->pipes.find(*number);
  if (it == inner_->pipes.end()) return std::nullopt;
  return it->second.tx;
}

std::string CableSender::debug() const { return fmt::format("CableSender {{ inner: {} }}", inner_->debug()); }

}  // namespace marrowvane_core::cable
