// The core's running account of itself, as every View carries it to the windows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/records.h"
#include "core/cable/accessory.h"
#include "core/discovery.h"
#include "core/history.h"
#include "core/lock_screen.h"
#include "core/net.h"
#include "core/probe.h"
#include "core/protocol/paths.h"
#include "core/rows.h"

namespace marrowvane::ipc {

// A shared value that is never changed once published; copies share it, and two compare equal
// when their values do.
template <class T>
class Shared {
 public:
  Shared() : ptr_(std::make_shared<const T>()) {}
  Shared(std::shared_ptr<const T> p) : ptr_(p ? std::move(p) : std::make_shared<const T>()) {}
  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  const std::shared_ptr<const T>& ptr() const { return ptr_; }
  bool operator==(const Shared& o) const { return ptr_ == o.ptr_ || *ptr_ == *o.ptr_; }

 private:
  std::shared_ptr<const T> ptr_;
};

template <class T>
using PeerMap = std::map<std::string, T>;

struct Status {
  // ---- connection, clipboard and transfers ----
  // This computer's peer id and UDP port.
  std::optional<std::pair<std::string, uint16_t>> endpoint;
  std::optional<std::string> net_error;
  // The relay's address (or none) and whether one is connected.
  std::optional<std::pair<std::optional<std::string>, bool>> relay;
  mc::discovery::Discovered::Sightings discovered;
  PeerMap<mc::rows::Link> connected;
  PeerMap<AuthFailure> auth_failures;
  mc::net::Asker::Requests pair_requests;
  // Computers this one let in when they asked to pair, whose person is still to confirm the
  // words there: the name each gave with its question, and when the wait began (milliseconds
  // since the epoch).
  mc::net::Asker::Requests confirming;
  PeerMap<std::string> account_versions;
  bool capture_running = false;
  bool permissions_ok = false;
  std::optional<std::string> capture_error;
  std::string relay_setting;
  std::optional<std::string> clipboard;
  std::optional<uint64_t> clipboard_paused_until;
  std::vector<ClipEntry> clip_history;
  uint64_t sends_in_flight = 0;
  std::optional<Unsaved> unsaved;
  std::optional<std::string> routes_dropped;
  std::set<std::string> removing;
  std::optional<ActionError> action_error;
  // ---- screens, cables and watching ----
  Capture screen_capture;
  std::vector<MirrorEntry> mirroring;
  std::set<std::pair<std::string, uint32_t>> mirroring_relayed;
  std::vector<std::string> curtain;
  Readiness screen_decode;
  Readiness screen_extend;
  std::optional<DriverOffer> driver_update;
  mc::lock_screen::LockScreen lock_screen;
  PeerMap<std::optional<uint32_t>> extended;
  PeerMap<uint64_t> extend_invites;
  std::vector<mc::cable::accessory::PluggedPhone> plugged_phones;
  std::optional<CableFailure> cable_failed;
  bool cables_running = false;
  std::optional<Watching> watching;
  std::optional<std::string> driver;
  std::optional<std::string> watch_error;
  std::optional<std::string> mirror_asked;
  std::optional<std::string> driver_asked;
  uint64_t driver_asks = 0;
  // ---- input asks, presence, notes and updates ----
  PeerMap<InputAsk> input_asks;
  std::optional<BluetoothState> bluetooth;
  std::optional<std::string> secure_input_here;
  PeerMap<std::string> secure_input_peers;
  PeerMap<Showing> desk_peers;
  std::optional<std::string> desk_note;
  std::optional<std::string> last_front_app;
  std::optional<std::string> rung_by;
  std::vector<Note> notes;
  PeerMap<uint64_t> ringing;
  PeerMap<uint64_t> waking;
  PeerMap<uint64_t> asked_to_update;
  uint64_t update_asks = 0;
  std::optional<std::string> update_asked_by;
  State update;
  bool quitting_for_update = false;
  // ---- routing, paths, link tests, history and reports ----
  std::optional<Routing> routing;
  PeerMap<uint64_t> routing_for;
  std::map<uint16_t, ForwardState> forwards;
  std::map<uint16_t, PeerMap<uint64_t>> visits;
  PeerMap<mc::protocol::Paths> paths;
  PeerMap<mc::probe::LinkTest> link_tests;
  Shared<mc::history::Log> connection_history;
  std::optional<ReportOutcome> report;
  uint64_t report_seq = 0;
  uint64_t crashes_waiting = 0;
  std::optional<std::string> crashes_sent;
  bool crashes_sending = false;

  static constexpr size_t kFields = 68;

  // The status of a core that knows nothing yet; each call makes a history of its own.
  static Status default_();

  // Compact JSON. Display paths that are not UTF-8 are written with U+FFFD.
  static void serialize(mc::json::Writer& w, const Status& s);
  static std::string serialize(const Status& s);
  static mc::Result<Status> deserialize(std::string_view text);
  bool operator==(const Status&) const = default;
};

// This program's own application identifiers, never stored as the application in front.
inline constexpr std::string_view kOwnAppIds[] = {"app.marrowvane.desktop", "marrowvane"};
// Takes the application now in front into `last_front_app`, unless it is this program; whether
// the field changed.
bool note_front_app(Status& s, std::string_view app);

mc::Status read_json(const mc::json::Value& v, Status& out);
void write_json(mc::json::Writer& w, const Status& s);

}  // namespace marrowvane::ipc
