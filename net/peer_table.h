// The peer table of `Net`: the computers connected now, one registered session each, with the
// channels that feed them. Registering, unregistering, sending, broadcasting, delivering what
// peers say, and the pointer lanes that let a first move leave from the sender's thread.
// Never waits on the network or on a full channel: a peer whose queue is full has its session
// ended. Its locks are its own (the peer map is taken before a session's pointer lane) and none
// is held while another part of `Net` is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/async/channel.h"
#include "core/async/sync.h"
#include "core/clock.h"
#include "core/history.h"
#include "core/protocol/message.h"
#include "net/events.h"
#include "net/input_queue.h"
#include "net/locked.h"
#include "net/net_config.h"
#include "net/pointer_lane.h"

#include "net/namespace.h"

namespace marrowvane_net {

// One registered session.
struct PeerHandle {
  async::Sender<Outgoing> messages;
  async::Sender<Blob> bulk;
  async::Sender<VideoFrame> video;
  std::shared_ptr<Connection> connection;
  // Set to true to ask the session task to end.
  async::Watch<bool> stop;
  clock::Instant since{};
  uint64_t session = 0;
  // Dialled by the computer whose id sorts lower.
  bool preferred = false;
  bool direct_redial = false;
  // Where pointer messages may leave without waiting for the session; none sends them all
  // through `messages`.
  std::shared_ptr<PointerLane> pointers;
  // Raised by one to ask the session to prove its link with a ping answered in time.
  async::Watch<uint64_t> probe{0};
  // While the session waits for the answer that proves its link.
  bool in_doubt = false;
};

class PeerTable {
 public:
  static constexpr size_t kMessagesQueued = 8192;
  // A file's sender reads chunks sixteen at a time: all of them fit, so its hand-over to the
  // bulk stream's writer is one wake-up a batch rather than one every few chunks.
  static constexpr size_t kBlobsQueued = 16;
  static constexpr size_t kFramesQueued = 2;

  explicit PeerTable(Net& net) : net_(net) {}
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  struct Registered {
    bool registered = false;
    uint64_t session = 0;
    // It took the place of a session the peer still had.
    bool replaced = false;
    // ... and that older one was dialled the same way and this is no move to a direct path: one
    // side had lost it (the peer started again, crashed, lost its link), so to the user this is a
    // new connection, where a session taking over from a crossing dial is not.
    bool dialled_again = false;
  };
  // Keeps one session per peer: a newer connection replaces an older one, unless the older was
  // dialled by the lower id and the newer was not (and is not a direct redial replacing a
  // relayed path). The older one kept is asked to prove its link: the peer dialling anew
  // suggests that it lost it.
  Registered register_(const std::string& id, async::Sender<Outgoing> messages, async::Sender<Blob> bulk,
                       async::Sender<VideoFrame> video, std::shared_ptr<Connection> connection,
                       async::Watch<bool> stop, bool dialled, const Link& link, bool direct_redial,
                       std::shared_ptr<PointerLane> pointers = nullptr,
                       async::Watch<uint64_t> probe = async::Watch<uint64_t>(0));
  // Runs after every registration, before the session checks the peer's trust again: the only
  // way a test can take a peer out of the group at that moment, which otherwise takes another
  // thread's unpair landing in between.
  void set_after_register(std::function<void(const std::string& id)> hook) { *after_register_.lock() = std::move(hook); }
  // Removes the peer's entry only when it still belongs to that session.
  bool unregister(const std::string& id, uint64_t session);
  void disconnect(const std::string& id);
  // Asks every session to prove its link (after a sleep or a change of this computer's
  // network): one that gets no answer in time ends.
  void probe_all();
  // Asks the peer's session, when it has one, to prove its link.
  void probe(const std::string& id);
  // The number the next registered session gets: sessions numbered below it began before now.
  uint64_t next_session() const { return sessions_.load(); }
  // Ends every session numbered below `first_kept` and asks the others to prove their link;
  // gives the peers whose sessions it ended.
  std::vector<std::string> end_sessions_before(uint64_t first_kept);
  bool is_connected(const std::string& id) const;
  // Whether the peer's registered session is still this one.
  bool holds(const std::string& id, uint64_t session) const;
  // Whether the link of the peer's session is being proved: it waits for the peer's answer.
  bool in_doubt(const std::string& id) const;
  // Set by the session while it waits for that answer; only while it is the registered one.
  void set_in_doubt(const std::string& id, uint64_t session, bool in_doubt);
  // Whether the peer had a session at any time since this computer's program started.
  bool had_session(const std::string& id) const { return met_.lock()->contains(id); }
  // The connection of the peer's session, for link tests; none when it is not connected.
  std::shared_ptr<Connection> connection_of(const std::string& id) const;
  std::vector<std::string> connected_ids() const;
  // What a dial round needs of a connected peer's session: since when, whether it was a direct
  // redial, and its path when it has a connection.
  struct Standing {
    clock::Instant since{};
    bool direct_redial = false;
    std::optional<Link> link;
  };
  std::optional<Standing> standing(const std::string& id) const;
  // Installs the input route once; later routes are dropped.
  void route_input(std::shared_ptr<InputRoute> route);
  // The same, for a route that only queues the events.
  void route_input(async::Sender<NetEvent> route);

  // ---- Sending ----

  // Never waits: a peer whose queue is full has its session ended. The first pointer move of
  // a burst leaves from the caller's thread when nothing sent before it is still queued.
  bool send(const std::string& id, protocol::Message message);
  void broadcast(const protocol::Message& message);
  void deliver(const std::string& from, protocol::Message message);
  // The peer's video sender, or why there is none.
  std::variant<async::Sender<VideoFrame>, std::string> video_sender(const std::string& id) const;
  std::optional<async::Sender<Blob>> bulk_sender(const std::string& id) const;

  // While set, requests from peers to use this computer are turned down with the reason.
  void set_sharing_stopped(std::optional<std::string> reason);
  std::optional<std::string> sharing_stopped() const;

  // ---- Paths ----

  std::optional<history::Route> route_of(const std::string& id) const;
  std::optional<uint32_t> rtt_ms(const std::string& id) const;

 private:
  bool push(const std::string& id, PeerHandle& peer, protocol::Message message);

  Net& net_;
  mutable Locked<std::unordered_map<std::string, PeerHandle>> peers_;
  std::atomic<uint64_t> sessions_{1};
  mutable Locked<std::shared_ptr<InputRoute>> input_route_;
  mutable Locked<std::optional<std::string>> sharing_stopped_;
  Locked<std::function<void(const std::string&)>> after_register_;
  mutable Locked<std::unordered_set<std::string>> met_;
};

}  // namespace marrowvane_net
