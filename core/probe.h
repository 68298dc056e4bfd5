// Link tests: the records a test publishes while it measures a connection, and the two records
// that travel on a link-test stream (the Probe request and the Tally of an upload run).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::probe {

// How far a test has come; done and failed are final.
enum class Stage : uint8_t { latency, download, upload, done, failed };

std::string_view name(Stage s);

// A point of a run: milliseconds since the first byte, and bytes counted by then. Both never
// decrease along a list.
struct Sample {
  uint64_t ms = 0;
  uint64_t bytes = 0;
  bool operator==(const Sample&) const = default;
};

struct Latency {
  double min_ms = 0;
  double median_ms = 0;
  double max_ms = 0;
  // Mean absolute difference between successive round trips, in the order they were timed.
  double jitter_ms = 0;
  uint32_t samples = 0;

  // From round trips in the order they were timed; none when there are none.
  static std::optional<Latency> of(std::span<const std::chrono::nanoseconds> round_trips);
  bool operator==(const Latency&) const = default;
};

struct Rate {
  double bits_per_sec = 0;
  uint64_t bytes = 0;
  uint64_t ms = 0;

  // The rate over the samples, leaving out the first quarter of the run; `bytes` and `ms` are
  // the last sample's.
  static Rate of(std::span<const Sample> samples);
  bool operator==(const Rate&) const = default;
};

struct LinkTest {
  Stage stage = Stage::latency;
  uint64_t started_ms = 0;
  std::optional<bool> direct;
  // The relay's host name, or the peer's socket address on a direct path.
  std::optional<std::string> via;
  std::optional<Latency> latency;
  std::optional<Rate> download;
  // Share of packets lost, 0 to 1; none below 100 packets.
  std::optional<double> loss;
  std::optional<Rate> upload;
  std::optional<std::string> error;

  // A test asked for a computer that is not connected ends at once.
  static LinkTest not_connected(uint64_t now_ms);
  // The share of packets lost, or none when fewer than 100 were sent.
  static std::optional<double> loss_of(uint64_t sent, uint64_t lost);

  // The parts present, as "rtt 12.3 ms (jitter 1.0), down 85 Mbit/s, up …, loss 1.23%,
  // failed: …"; empty when none is.
  std::string summary() const;

  bool operator==(const LinkTest&) const = default;
};

// "85 Mbit/s", "10.0 Mbit/s", "1000 kbit/s": one decimal below 10.
std::string rate_text(double bits_per_sec);

// Why a link test stopped, as the user reads it.
inline constexpr std::string_view kNotTakingPart = "It did not take part in the test.";
inline constexpr std::string_view kNeedsNewer =
    "It did not take part in the test. It may need a newer version of Marrowvane.";
inline constexpr std::string_view kStoppedAnswering = "It stopped answering.";
inline constexpr std::string_view kAnsweredOther = "It answered with something else.";
inline constexpr std::string_view kNoRoundTrips = "No round trips were timed.";
inline constexpr std::string_view kNothingArrived = "Nothing arrived.";
inline constexpr std::string_view kStoppedSaying = "It stopped saying how much had arrived.";
inline constexpr std::string_view kPartWay = "It stopped part-way.";

// A failure as a sentence: its own message (not its causes) with a capital first letter and
// a full stop unless it ends with ".", "!" or "?"; an empty message gives "It stopped part-way.".
std::string said(const Error& failure);

// Whether the failure, or one it wraps, says the peer ended the test stream: it finished its
// side before a whole frame came, or stopped the stream while this side wrote.
bool ended_by_peer(const Error& failure);

// The path a connection travels on now, as the endpoint layer describes it.
struct PathView {
  enum class Kind : uint8_t { Ip, Relay, Extra };
  Kind kind = Kind::Ip;
  // Ip: the remote socket address as text.
  std::string remote;
  // Relay: the relay server's URL.
  std::string relay_url;
};

struct PathOf {
  std::optional<bool> direct;
  std::optional<std::string> via;
  bool operator==(const PathOf&) const = default;
};

// Direct with the remote address over IP, direct without one over the extra transport (the
// cable), not direct via the relay's host through a relay; nothing without a selected path.
PathOf path_of(const std::optional<PathView>& selected);
// The host of a URL; the whole text when it has none.
std::string url_host(std::string_view url);

// Writes `key` and the rate object, or null.
void write_rate_field(json::Writer& w, std::string_view key, const std::optional<Rate>& rate);
// Puts the rate (or null) under `key` of a JSON object being built, replacing what was there.
void put_rate(json::Value& object, std::string_view key, const std::optional<Rate>& rate);

// The request that opens each run of a link test on its stream, tagged inside itself by "part".
struct Probe {
  enum class Kind : uint8_t { Echo, Download, Upload };

  Kind kind = Kind::Echo;
  // Download and Upload only: how long the run should last, and how many bytes at most.
  uint64_t ms = 0;
  uint64_t max_bytes = 0;

  // The largest frame body a probe may have.
  static constexpr size_t kMaxBytes = 1024;

  static Probe echo() { return {}; }
  static Probe download(uint64_t ms, uint64_t max_bytes) { return {Kind::Download, ms, max_bytes}; }
  static Probe upload(uint64_t ms, uint64_t max_bytes) { return {Kind::Upload, ms, max_bytes}; }

  static std::string serialize(const Probe& p);
  // The body of the stream's first frame; only white space may follow the object.
  static Result<Probe> deserialize(std::string_view text);
  bool operator==(const Probe&) const = default;
};

// "echo", "download", "upload".
std::string_view name(Probe::Kind k);
// The value of "part": one of the three names.
Result<Probe::Kind> read_part(const json::Value& v);

// What the answering side holds a run to.
struct RunLimits {
  uint64_t run_ms = 0;
  uint64_t max_bytes = 0;
};
inline constexpr uint64_t kMaxRunMs = 10'000;
inline constexpr uint64_t kRelayedMaxBytes = 8 * 1024 * 1024;
// The asked length, at most 10 s; the asked bytes on a direct path, at most 8 MiB otherwise.
RunLimits limits_for(const Probe& p, bool direct);

// Bytes received so far in an upload run, sent back by the answering side.
struct Tally {
  uint64_t bytes = 0;
  uint64_t ms = 0;
  bool done = false;

  static std::string serialize(const Tally& t);
  static Result<Tally> deserialize(std::string_view text);
  bool operator==(const Tally&) const = default;
};

// The answering side's count of an upload run. The clock starts with the first bytes; the first
// chunk gives a sample (and a tally), later ones when at least 250 ms passed since the previous.
class UploadCount {
 public:
  static constexpr uint64_t kSampleEveryMs = 250;

  // `total` bytes have arrived `ms` after the first ones; gives the tally to send, if any.
  std::optional<Tally> arrived(uint64_t total, uint64_t ms);
  // Counting ended: the last sample, added unless it equals the previous one, with done set.
  Tally finish(uint64_t total, uint64_t ms);

  using Sample = probe::Sample;
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  std::vector<Sample> samples_;
};

Status read_json(const json::Value& v, Stage& out);
void write_json(json::Writer& w, Stage s);
Status read_json(const json::Value& v, Latency& out);
void write_json(json::Writer& w, const Latency& l);
Status read_json(const json::Value& v, Rate& out);
void write_json(json::Writer& w, const Rate& r);
Status read_json(const json::Value& v, LinkTest& out);
void write_json(json::Writer& w, const LinkTest& t);
Status read_json(const json::Value& v, Probe& out);
void write_json(json::Writer& w, const Probe& p);
Status read_json(const json::Value& v, Tally& out);
void write_json(json::Writer& w, const Tally& t);

}  // namespace marrowvane_core::probe
