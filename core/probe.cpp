/*
 * Turns the raw measurements of a link test into figures and text, and reads and writes its
 * records as JSON. Latency::of reduces round-trip times to a few statistics, and Rate::of turns a
 * series of (ms, bytes) samples into a rate over the run's later part. On the receiving side,
 * UploadCount thins out upload progress into Tally messages and always ends with one marked done.
 * A Probe's part tag is always present, while its ms and max_bytes travel only for download and
 * upload; limits_for caps what a Probe asks for. The closing helpers turn results, failures and
 * the selected path into the words a test shows.
 */
#include "core/probe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace marrowvane_core::probe {

namespace {

// An entry's position in each array is the enum's numeric value both ways, since name() indexes by
// it and the readers cast the found index back.
constexpr std::array<std::string_view, 5> kStageNames = {"latency", "download", "upload", "done", "failed"};
constexpr std::array<std::string_view, 3> kPartNames = {"echo", "download", "upload"};

}  // namespace

// The modulo keeps an out-of-range value inside the array, so it maps to a listed name instead of
// reading past the end.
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

std::optional<Latency> Latency::of(std::span<const std::chrono::nanoseconds> round_trips) {
  if (round_trips.empty()) return std::nullopt;
  std::vector<double> measured;
  measured.reserve(round_trips.size());
  // Converted to fractional milliseconds: 1,500,000 ns becomes 1.5.
  for (auto d : round_trips) measured.push_back(std::chrono::duration<double, std::milli>(d).count());
  // The sorted copy gives min, median and max; jitter needs the arrival order, which stays in
  // measured.
  std::vector<double> sorted = measured;
  std::sort(sorted.begin(), sorted.end());
  Latency l;
  l.min_ms = sorted.front();
  l.max_ms = sorted.back();
  const size_t n = sorted.size();
  // For example, with 10, 20, 30 and 40 ms, n=4 and the median is (20+30)/2 = 25.
  l.median_ms = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  double total = 0;
  // Jitter is the mean absolute change between consecutive round trips: 10, 30, 20 gives (20+10)/2
  // = 15. A single sample gives 0.
  for (size_t i = 1; i < n; ++i) total += std::fabs(measured[i] - measured[i - 1]);
  l.jitter_ms = n > 1 ? total / static_cast<double>(n - 1) : 0.0;
  l.samples = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
  return l;
}

Rate Rate::of(std::span<const Sample> samples) {
  if (samples.empty()) return {};
  const Sample last = samples.back();
  // The first quarter of the run is left out: the base is the latest sample at or before it.
  const Sample* base = &samples.front();
  for (size_t i = samples.size(); i-- > 0;) {
    // With samples at 0, 1000, 2000, 3000 and 4000 ms, last.ms/4 = 1000, so base is the sample at
    // 1000 and the rate covers 1000 to 4000.
    if (samples[i].ms <= last.ms / 4) {
      base = &samples[i];
      break;
    }
  }
  uint64_t window_ms = last.ms;
  uint64_t window_bytes = last.bytes;
  // When base is last itself, the window is the whole run measured from zero; if last.ms is also
  // 0, the rate is 0.
  if (base->ms < last.ms) {
    window_ms = last.ms - base->ms;
    // A count that went backwards gives zero bytes rather than wrapping.
    window_bytes = base->bytes > last.bytes ? 0 : last.bytes - base->bytes;
  }
  Rate r;
  // bytes and ms report the whole run, not the window.
  r.bytes = last.bytes;
  r.ms = last.ms;
  // Bytes × 8 × 1000 / ms is bits per second: 3,000,000 bytes over 3000 ms gives 8,000,000 bit/s.
  r.bits_per_sec =
      window_ms == 0 ? 0.0 : static_cast<double>(window_bytes) * 8.0 * 1000.0 / static_cast<double>(window_ms);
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

// An absent rate is written as an explicit null, not left out.
void write_rate_field(json::Writer& w, std::string_view key, const std::optional<Rate>& rate) {
  w.key(key);
  if (rate) write_json(w, *rate);
  else w.null();
}

// Builds the same shape as write_json(Rate) inside a json::Value tree; an absent rate becomes
// null.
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
  // Fewer than 100 sent gives no loss figure. The ratio is capped at 1, so a lost count above sent
  // reads as 100%; 3 lost of 200 gives 0.015.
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
  // download and upload go through write_rate_field, so an absent one is still written, as null.
  write_rate_field(w, "download", t.download);
  w.field("loss", t.loss);
  write_rate_field(w, "upload", t.upload);
  w.field("error", t.error);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------

Result<Probe::Kind> read_part(const json::Value& v) {
  // Names match exactly and case-sensitively; the error for an unknown one lists the known parts.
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
    // A second "part" key is an error, rather than letting the last one win.
    if (tag) return tl::unexpected(json::error_at("duplicate field `part`", m.key_end));
    tag = &m;
  }
  if (!tag) return tl::unexpected(json::error_at("missing field `part`", v.end()));
  auto kind = read_part(tag->value);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  Probe p;
  p.kind = *kind;
  // An echo probe takes only the tag, and ms and max_bytes keep Probe's defaults; the other parts
  // read both fields from the same object.
  if (p.kind != Probe::Kind::Echo) {
    auto s = json::RecordReader(v, "struct variant Probe")
                 .field("ms", p.ms)
                 .field("max_bytes", p.max_bytes)
                 .finish();
    if (!s) return s;
  }
  // Assigned only after every read has succeeded, so a failure leaves out unchanged.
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
  // The run time is capped at kMaxRunMs on every path, but the byte count is capped at
  // kRelayedMaxBytes only when the path is not direct.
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
  // The final count is added unless it equals the last sample, so finish always returns a Tally
  // marked done, even when no new bytes arrived.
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

// ---------------------------------------------------------------------------------------------
// What a test shows and how its failures read

std::string rate_text(double b) {
  // Below 1 Mbit/s the figure is given in kbit/s. Under 10 units one decimal is kept, otherwise
  // none: 2,460,000 gives "2.5 Mbit/s" and 45,600,000 gives "46 Mbit/s".
  double n = b / 1000.0;
  std::string_view unit = "kbit/s";
  if (b >= 1e9) {
    n = b / 1e9;
    unit = "Gbit/s";
  } else if (b >= 1e6) {
    n = b / 1e6;
    unit = "Mbit/s";
  }
  return n < 10.0 ? fmt::format("{:.1f} {}", n, unit) : fmt::format("{:.0f} {}", n, unit);
}

std::string LinkTest::summary() const {
  std::vector<std::string> parts;
  if (latency) parts.push_back(fmt::format("rtt {:.1f} ms (jitter {:.1f})", latency->median_ms, latency->jitter_ms));
  if (download) parts.push_back("down " + rate_text(download->bits_per_sec));
  if (upload) parts.push_back("up " + rate_text(upload->bits_per_sec));
  if (loss) parts.push_back(fmt::format("loss {:.2f}%", *loss * 100.0));
  if (error) parts.push_back("failed: " + *error);
  // Parts are joined with ", " in a fixed order; the result is empty when nothing is known.
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string said(const Error& failure) {
  const std::string& message = failure.message();
  // An empty message gives kPartWay instead.
  if (message.empty()) return std::string(kPartWay);
  size_t i = 0;
  // utf8::next reads the first code point and moves i past its bytes, so only that character
  // changes case.
  const char32_t first = utf8::next(message, i);
  // Full upper-case mapping: one character may become several ("ß" gives "SS").
  std::string head;
  utf8::append(head, first);
  std::string out = unicode::to_upper(head);
  out.append(message, i, std::string::npos);
  const char last = out.back();
  // A final period is added unless the text already ends in ., ! or ?, so "stream reset" becomes
  // "Stream reset.".
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

bool ended_by_peer(const Error& failure) {
  auto peer_ended = [](std::string_view text) {
    constexpr std::array<std::string_view, 3> kHeads = {"stream finished early (", "sending stopped by peer",
                                                        "stream stopped by peer"};
    for (auto h : kHeads)
      if (text.substr(0, h.size()) == h) return true;
    return false;
  };
  // Matches by the start of the text, tried on the failure's own message and then on each of its
  // causes.
  if (peer_ended(failure.message())) return true;
  for (const auto& cause : failure.causes())
    if (peer_ended(cause)) return true;
  return false;
}

std::string url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  // Text without a scheme is returned whole.
  if (scheme == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information up to the last @ is dropped; a bracketed IPv6 host keeps its brackets, and
  // any other host loses its ":port".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view{} : rest.substr(0, close + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  // When nothing remains, for instance with an unclosed bracket or an empty host, the whole URL is
  // returned instead.
  return rest.empty() ? std::string(url) : std::string(rest);
}

PathOf path_of(const std::optional<PathView>& selected) {
  // With no selected path the result is the default PathOf. Otherwise the first member is false
  // only for a relay, which is named by its URL's host; an Ip path carries its remote and an Extra
  // path carries nothing.
  if (!selected) return {};
  switch (selected->kind) {
    case PathView::Kind::Relay:
      return {false, url_host(selected->relay_url)};
    case PathView::Kind::Ip:
      return {true, selected->remote};
    case PathView::Kind::Extra:
      return {true, std::nullopt};
  }
  return {};
}

}  // namespace marrowvane_core::probe
