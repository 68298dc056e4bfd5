// Link tests: the records a test publishes while it measures a connection, and the two records
// that travel on a link-test stream (the Probe request and the Tally of an upload run).
#pragma once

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

struct Latency {
  double min_ms = 0;
  double median_ms = 0;
  double max_ms = 0;
  // Mean absolute difference between successive round trips, in the order they were timed.
  double jitter_ms = 0;
  uint32_t samples = 0;

  // From round trips in the order they were timed; none when there are none.
  static std::optional<Latency> from_round_trips(std::span<const double> rtts_ms);
  bool operator==(const Latency&) const = default;
};

struct Rate {
  double bits_per_sec = 0;
  uint64_t bytes = 0;
  uint64_t ms = 0;

  // bytes x 8 x 1000 / ms; 0 when ms is 0.
  static Rate measure(uint64_t bytes, uint64_t ms);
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

  bool operator==(const LinkTest&) const = default;
};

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

  struct Sample {
    uint64_t ms = 0;
    uint64_t bytes = 0;
    bool operator==(const Sample&) const = default;
  };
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
