// The usage history: one Run per run of the program, one Session per connection with a peer,
// what each connection went through and what it was used for. The same JSON form makes up
// history.json and the connection history that windows are shown.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/error.h"
#include "core/net.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::history {

// How a run of the program ended.
enum class RunEnd : uint8_t { quit, update, crashed };
// How a connection ended.
enum class Ending : uint8_t { TheyClosed, WeClosed, Update, TimedOut, Lost, Forgotten, Protocol, Crashed, Refused, Mismatch };
// The kind of a connection path.
enum class PathKind : uint8_t { direct, relay };
// What a use record counts. The order is also the order of a session's uses.
enum class Kind : uint8_t {
  pointer_out,
  pointer_in,
  watch_out,
  watch_in,
  extend_out,
  extend_in,
  clipboard,
  files,
  internet_out,
  internet_in,
  forward,
};

// The path a connected peer's connection has selected, as the history records it.
struct Route {
  // Relayed: the relay URL's host name, or the whole URL text when it has no host.
  std::optional<std::string> relay;
  // false: relayed; true: any other path; none: no path selected.
  std::optional<bool> direct;
  // A direct path over an IP address: whether that address is on this network.
  std::optional<bool> lan;
  bool operator==(const Route&) const = default;
};

// What the caller knows of a peer whose connection came up.
struct PeerSeen {
  std::string id;
  std::string name;
  device::Os os = device::Os::Unknown;
  std::string app;
};

// Whether an address is on a local or private range: 10/8, 172.16/12, 192.168/16, 127/8,
// 169.254/16, ::1, fe80::/10, fc00::/7 (an IPv4-mapped IPv6 address by the IPv4 rules).
bool on_this_network(const net::IpAddr& ip);

std::string_view name(RunEnd e);
std::string_view name(Ending e);
std::string_view name(PathKind k);
std::string_view name(Kind k);

struct Run {
  uint64_t started = 0;
  std::string app;
  std::optional<uint64_t> ended;
  // None while the run is not closed.
  std::optional<RunEnd> how;
  bool operator==(const Run&) const = default;
};

// How a connection went; everything is optional.
struct PathRecord {
  std::optional<PathKind> first;
  std::optional<PathKind> last;
  std::optional<bool> lan;
  std::optional<std::string> relay;
  uint32_t changes = 0;
  // The lowest round trip seen, then the median of the latest samples.
  std::optional<std::array<uint32_t, 2>> rtt_ms;
  bool operator==(const PathRecord&) const = default;
};

struct Use {
  Kind kind = Kind::pointer_out;
  uint64_t secs = 0;
  std::optional<std::string> codec;
  std::optional<std::array<uint32_t, 2>> size;
  uint64_t out = 0;
  uint64_t in = 0;
  uint64_t failed = 0;
  uint64_t bytes_out = 0;
  uint64_t bytes_in = 0;
  bool operator==(const Use&) const = default;
};

struct Session {
  std::string peer;
  std::string name;
  std::string os;
  std::string app;
  uint64_t started = 0;
  std::optional<uint64_t> ended;
  PathRecord path;
  // At most one per Kind, in Kind order.
  std::vector<Use> used;
  // None while the session is open.
  std::optional<Ending> ended_as;
  std::optional<std::string> reason;
  // In memory only: per timed kind, the moment (ms) from which its time is still to be counted,
  // and the part of a second left over when it last stopped.
  std::map<Kind, uint64_t> running;
  std::map<Kind, uint64_t> carried;
  // In memory only: the latest round trips in ms, oldest first, at most kRttSamples.
  std::vector<uint32_t> recent_rtts;

  static constexpr size_t kRttSamples = 64;

  // The use of that kind, added empty when missing (uses stay in Kind order).
  Use& use_of(Kind kind);
  // Brings the running uses' whole seconds into their records, keeping the fractions running.
  void settle(uint64_t now);
  // Takes a round trip into rtt_ms: the lowest ever seen, and the upper median of the latest.
  void note_rtt(std::optional<uint32_t> rtt);
  bool operator==(const Session&) const = default;
};

// The history log. It has no lock of its own: its owner keeps it behind one and hands clones
// to readers and to saves. The file functions may be called from any thread: saves are taken
// one at a time process-wide, and a save never writes a copy older than the last one written.
struct Log {
  static constexpr uint32_t kVersion = 1;
  static constexpr std::string_view kFileName = "history.json";
  static constexpr std::string_view kBrokenName = "history.broken.json";
  // What trimming keeps: ended sessions of the last 30 days, 50 per peer, 200 in all (open
  // sessions always stay and count), and the newest 20 runs.
  static constexpr uint64_t kKeepMs = 2'592'000'000;
  static constexpr size_t kPerPeer = 50;
  static constexpr size_t kSessions = 200;
  static constexpr size_t kRuns = 20;

  uint32_t version = kVersion;
  std::vector<Run> runs;
  std::vector<Session> sessions;
  // Never in the file: 0 for a log loaded or begun here, else the number clone() gave it.
  uint64_t copy = 0;

  // Reads history.json in `folder` at start; never fails. A file that does not exist begins a
  // fresh log quietly; one that does not parse is set aside (history.broken.json, .2 … .10)
  // and a fresh log begun; one that cannot be read, or not set aside, is never written over
  // by this process. What happened is logged.
  static Log load(const std::filesystem::path& folder);
  // Reads history.json once, quietly: the log, or an empty one when it is missing or bad.
  static Log peek(const std::filesystem::path& folder);
  // Writes history.json in `folder` (owner-only, replaced atomically) and gives its path.
  Result<std::filesystem::path> save(const std::filesystem::path& folder) const;
  // A full copy, in-memory parts included, with the next copy number of this process.
  Log clone() const;

  // Starts this run: what the last run left open is marked crashed. Gives the start of what was
  // left open (the last run, else the oldest open session), if anything.
  std::optional<uint64_t> begin_run(uint64_t now, std::string_view app);
  // Closes every open session ("Update" for an update, else "WeClosed") and ends the newest run.
  void end_run(uint64_t now, RunEnd how);
  // A connection came up: a new session, or the open one refreshed.
  void opened(uint64_t now, const PeerSeen& peer, std::optional<uint32_t> rtt, const Route& route);
  // A connected peer's path or round trip changed.
  void link_changed(std::string_view peer, std::optional<uint32_t> rtt, const Route& route);
  // A connection ended; false when the peer had no open session.
  bool closed(uint64_t now, std::string_view peer, Ending ending, std::optional<std::string> reason);
  // A connection attempt failed; whether a record was added (one per stretch of failures, none
  // while connected or for a peer never seen).
  bool failed(uint64_t now, std::string_view peer, std::string_view name, Ending ending, std::string_view reason);
  // Keeps the log within its limits.
  void trim(uint64_t now);

  // The uses going on now, as (peer id, kind) pairs: every open session's timed uses start,
  // go on or stop accordingly. Whether any open session changed.
  bool in_use(uint64_t now, const std::set<std::pair<std::string, Kind>>& active);
  // A screen stream's codec (when known) and picture size, on the peer's open session.
  void screen(std::string_view peer, Kind kind, const std::optional<std::string>& codec,
              std::array<uint32_t, 2> size);
  // The peer's newest open session, if any.
  Session* open_session(std::string_view peer);

  static Result<Log> deserialize(std::string_view text);
  // Compact JSON.
  static std::string serialize(const Log& log);
  // The copy number is not part of what a log holds.
  bool operator==(const Log& o) const { return version == o.version && runs == o.runs && sessions == o.sessions; }
};

// Adds to a count that stops at its largest value rather than wrapping to a small one.
template <class T>
void count_up(T& count, T n = 1) {
  count = n > std::numeric_limits<T>::max() - count ? std::numeric_limits<T>::max() : count + n;
}

// How the history names an operating system in its sessions: "macOS", "Windows", ...
std::string_view os_label(device::Os os);

// The history as windows hold it: published once, never changed, shared by reference count.
using Snapshot = std::shared_ptr<const Log>;
// An empty log of the current version, for a status that carries none.
Snapshot empty_snapshot();

// One line of the connection history as people read it: a session, or a run of short drops
// folded together.
struct Line {
  std::string peer;
  std::string name;
  std::string when;
  std::string path;
  std::string used;
  std::string end;
  // How many sessions the line stands for.
  uint64_t times = 1;
  // The session ended with a fault, or the line folds repeated drops.
  bool trouble = false;
  bool operator==(const Line&) const = default;
};

// The lines of the log, newest first; with a peer id, only that peer's. `now` is in
// milliseconds since the Unix epoch, as are all moments below.
// A computer's name carries its key when another computer of the log, or of `known` (this
// computer among them), goes by a name that looks the same.
std::vector<Line> lines(const Log& log, const std::optional<std::string>& peer, uint64_t now,
                        std::span<const device::Named> known = {});
std::string run_label(const Run& run, uint64_t now);
std::string path_label(const PathRecord& path);
std::string used_label(const std::vector<Use>& used);
// The moment in local time, relative to today; empty when local time cannot represent it.
std::string time_label(uint64_t moment, uint64_t now);
std::string duration_label(uint64_t ms);

Status read_json(const json::Value& v, RunEnd& out);
void write_json(json::Writer& w, RunEnd e);
Status read_json(const json::Value& v, Ending& out);
void write_json(json::Writer& w, Ending e);
Status read_json(const json::Value& v, PathKind& out);
void write_json(json::Writer& w, PathKind k);
Status read_json(const json::Value& v, Kind& out);
void write_json(json::Writer& w, Kind k);
Status read_json(const json::Value& v, Run& out);
void write_json(json::Writer& w, const Run& r);
Status read_json(const json::Value& v, PathRecord& out);
void write_json(json::Writer& w, const PathRecord& p);
Status read_json(const json::Value& v, Use& out);
void write_json(json::Writer& w, const Use& u);
Status read_json(const json::Value& v, Session& out);
void write_json(json::Writer& w, const Session& s);
Status read_json(const json::Value& v, Log& out);
void write_json(json::Writer& w, const Log& log);

}  // namespace marrowvane_core::history
