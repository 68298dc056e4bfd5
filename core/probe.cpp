#include "core/probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/json/json.h"

namespace marrowvane_core::probe {

namespace {

constexpr std::array<std::string_view, 5> kStageNames = {"latency", "download", "upload", "done", "failed"};
constexpr std::array<std::string_view, 3> kPartNames = {"echo", "download", "upload"};

}  // namespace

std::string_view name(Stage s) { return kStageNames[static_cast<size_t>(s) % kStageNames.size()]; }
std::string_view name(Probe::Kind k) { return kPartNames[static_cast<size_t>(k) % kPartNames.size()]; }

Status read_json(const json::Value& v, Stage& out) {
  auto i = json::read_unit_variant(v, kStageNames, "enum Stage");
  if (!i) return tl::unexpected(std::move(i.error()));
  out = static_cast<Stage>(*i);
  return {};
}

void write_json(json::Writer& w, Stage s) { w.string(name(s)); }

// ---------------------------------------------------------------------------------------------

std::optional<Latency> Latency::from_round_trips(std::span<const double> rtts) {
  if (rtts.empty()) return std::nullopt;
  std::vector<double> sorted(rtts.begin(), rtts.end());
  std::sort(sorted.begin(), sorted.end());
  Latency l;
  l.min_ms = sorted.front();
  l.max_ms = sorted.back();
  size_t n = sorted.size();
  l.median_ms = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  double total = 0;
  for (size_t i = 1; i < rtts.size(); ++i) total += std::fabs(rtts[i] - rtts[i - 1]);
  l.jitter_ms = n > 1 ? total / static_cast<double>(n - 1) : 0.0;
  l.samples = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
  return l;
}

Rate Rate::measure(uint64_t bytes, uint64_t ms) {
  Rate r;
  r.bytes = bytes;
  r.ms = ms;
  r.bits_per_sec = ms == 0 ? 0.0 : static_cast<double>(bytes) * 8.0 * 1000.0 / static_cast<double>(ms);
  return r;
}

Status read_json(const json::Value& v, Latency& out) {
  Latency l;
  auto s = json::RecordReader(v, "struct Latency")
               .field("min_ms", l.min_ms)
               .field("median_ms", l.median_ms)
               .field("max_ms", l.max_ms)
               .field("jitter_ms", l.jitter_ms)
               .field("samples", l.samples)
               .finish();
  if (!s) return s;
  out = l;
  return {};
}

void write_json(json::Writer& w, const Latency& l) {
  w.begin_object();
  w.field("min_ms", l.min_ms);
  w.field("median_ms", l.median_ms);
  w.field("max_ms", l.max_ms);
  w.field("jitter_ms", l.jitter_ms);
  w.field("samples", l.samples);
  w.end_object();
}

Status read_json(const json::Value& v, Rate& out) {
  Rate r;
  auto s = json::RecordReader(v, "struct Rate")
               .field("bits_per_sec", r.bits_per_sec)
               .field("bytes", r.bytes)
               .field("ms", r.ms)
               .finish();
  if (!s) return s;
  out = r;
  return {};
}

void write_json(json::Writer& w, const Rate& r) {
  w.begin_object();
  w.field("bits_per_sec", r.bits_per_sec);
  w.field("bytes", r.bytes);
  w.field("ms", r.ms);
  w.end_object();
}

void write_rate_field(json::Writer& w, std::string_view key, const std::optional<Rate>& rate) {
  w.key(key);
  if (rate) write_json(w, *rate);
  else w.null();
}

void put_rate(json::Value& object, std::string_view key, const std::optional<Rate>& rate) {
  if (!rate) {
    object.set(key, json::Value(nullptr));
    return;
  }
  json::Value r = json::Value::object();
  r.set("bits_per_sec", json::Value(rate->bits_per_sec));
  r.set("bytes", json::Value(rate->bytes));
  r.set("ms", json::Value(rate->ms));
  object.set(key, std::move(r));
}

LinkTest LinkTest::not_connected(uint64_t now_ms) {
  LinkTest t;
  t.stage = Stage::failed;
  t.started_ms = now_ms;
  t.error = "It is not connected.";
  return t;
}

std::optional<double> LinkTest::loss_of(uint64_t sent, uint64_t lost) {
  if (sent < 100) return std::nullopt;
  return std::min(1.0, static_cast<double>(lost) / static_cast<double>(sent));
}

Status read_json(const json::Value& v, LinkTest& out) {
  LinkTest t;
  // Every field is needed in the array form.
  auto s = json::RecordReader(v, "struct LinkTest")
               .field("stage", t.stage)
               .field("started_ms", t.started_ms)
               .field("direct", t.direct)
               .field("via", t.via)
               .field("latency", t.latency)
               .field("download", t.download)
               .field("loss", t.loss)
               .field("upload", t.upload)
               .field("error", t.error)
               .min_items(9)
               .finish();
  if (!s) return s;
  out = std::move(t);
  return {};
}

void write_json(json::Writer& w, const LinkTest& t) {
  w.begin_object();
  w.field("stage", t.stage);
  w.field("started_ms", t.started_ms);
  w.field("direct", t.direct);
  w.field("via", t.via);
  w.field("latency", t.latency);
  write_rate_field(w, "download", t.download);
  w.field("loss", t.loss);
  write_rate_field(w, "upload", t.upload);
  w.field("error", t.error);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------

Result<Probe::Kind> read_part(const json::Value& v) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "variant identifier"));
  for (size_t i = 0; i < kPartNames.size(); ++i)
    if (kPartNames[i] == v.text()) return static_cast<Probe::Kind>(i);
  return tl::unexpected(json::error_at(json::unknown_variant_text(v.text(), kPartNames), v.end()));
}

Status read_json(const json::Value& v, Probe& out) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "internally tagged enum Probe"));
  // The tag may stand anywhere in the object.
  const json::Member* tag = nullptr;
  for (const auto& m : v.members()) {
    if (m.key != "part") continue;
    if (tag) return tl::unexpected(json::error_at("duplicate field `part`", m.key_end));
    tag = &m;
  }
  if (!tag) return tl::unexpected(json::error_at("missing field `part`", v.end()));
  auto kind = read_part(tag->value);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  Probe p;
  p.kind = *kind;
  if (p.kind != Probe::Kind::Echo) {
    auto s = json::RecordReader(v, "struct variant Probe")
                 .field("ms", p.ms)
                 .field("max_bytes", p.max_bytes)
                 .finish();
    if (!s) return s;
  }
  out = p;
  return {};
}

void write_json(json::Writer& w, const Probe& p) {
  w.begin_object();
  w.key("part");
  w.string(name(p.kind));
  if (p.kind != Probe::Kind::Echo) {
    w.field("ms", p.ms);
    w.field("max_bytes", p.max_bytes);
  }
  w.end_object();
}

std::string Probe::serialize(const Probe& p) { return json::to_text(p); }

Result<Probe> Probe::deserialize(std::string_view text) { return json::from_text<Probe>(text); }

RunLimits limits_for(const Probe& p, bool direct) {
  RunLimits l;
  l.run_ms = std::min(p.ms, kMaxRunMs);
  l.max_bytes = direct ? p.max_bytes : std::min(p.max_bytes, kRelayedMaxBytes);
  return l;
}

std::optional<Tally> UploadCount::arrived(uint64_t total, uint64_t ms) {
  // The first chunk always gives a sample, so the sender sees at once that bytes arrive.
  if (!samples_.empty() && ms < samples_.back().ms + kSampleEveryMs) return std::nullopt;
  samples_.push_back({ms, total});
  return Tally{total, ms, false};
}

Tally UploadCount::finish(uint64_t total, uint64_t ms) {
  Sample last{ms, total};
  if (samples_.empty() || !(samples_.back() == last)) samples_.push_back(last);
  return Tally{samples_.back().bytes, samples_.back().ms, true};
}

Status read_json(const json::Value& v, Tally& out) {
  Tally t;
  auto s =
      json::RecordReader(v, "struct Tally").field("bytes", t.bytes).field("ms", t.ms).field_or("done", t.done).finish();
  if (!s) return s;
  out = t;
  return {};
}

void write_json(json::Writer& w, const Tally& t) {
  w.begin_object();
  w.field("bytes", t.bytes);
  w.field("ms", t.ms);
  w.field("done", t.done);
  w.end_object();
}

std::string Tally::serialize(const Tally& t) { return json::to_text(t); }

Result<Tally> Tally::deserialize(std::string_view text) { return json::from_text<Tally>(text); }

}  // namespace marrowvane_core::probe
