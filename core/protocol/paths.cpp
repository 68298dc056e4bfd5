/*
 * Reads and writes the paths report and its links as JSON records, and decides whether a new
 * report differs enough from the last one sent to be sent again. Each reader fills a local copy
 * and moves it into the output only after the record reader finishes without error, so a failed
 * read leaves the caller's value as it was. Writers leave out optional fields that hold nothing
 * and an empty watched_by, but always write links, even when it is empty.
 */
#include "core/protocol/paths.h"

#include <algorithm>

#include "core/json/json.h"

namespace marrowvane_core::protocol {

Status read_json(const json::Value& v, PathLink& out) {
  PathLink l;
  auto s = json::RecordReader(v, "struct PathLink").field("id", l.id).field("direct", l.direct).field("rtt_ms", l.rtt_ms).finish();
  if (!s) return s;
  // Reached only on success; on failure `out` keeps its earlier contents.
  out = std::move(l);
  return {};
}

void write_json(json::Writer& w, const PathLink& l) {
  w.begin_object();
  w.field("id", l.id);
  // An unknown path kind or round-trip time leaves its key out entirely rather than writing a
  // null.
  if (l.direct) w.field("direct", *l.direct);
  if (l.rtt_ms) w.field("rtt_ms", *l.rtt_ms);
  w.end_object();
}

Status read_json(const json::Value& v, Paths& out) {
  Paths p;
  auto s = json::RecordReader(v, "struct Paths")
               .field("relay", p.relay)
               .field_or("links", p.links)
               .field("internet_via", p.internet_via)
               .field("watching", p.watching)
               .field("driving", p.driving)
               .field_or("watched_by", p.watched_by)
               .field("driven_by", p.driven_by)
               .finish();
  if (!s) return s;
  out = std::move(p);
  return {};
}

void write_json(json::Writer& w, const Paths& p) {
  w.begin_object();
  if (p.relay) w.field("relay", *p.relay);
  w.field("links", p.links);
  if (p.internet_via) w.field("internet_via", *p.internet_via);
  if (p.watching) w.field("watching", *p.watching);
  if (p.driving) w.field("driving", *p.driving);
  if (!p.watched_by.empty()) w.field("watched_by", p.watched_by);
  if (p.driven_by) w.field("driven_by", *p.driven_by);
  w.end_object();
}

bool Paths::worth_resending(const Paths& last_sent, const Paths& now) {
  // Any difference outside the round-trip times, including a different number of links, is news at
  // once; the loops below may then index both link lists by the same position.
  if (last_sent.relay != now.relay || last_sent.internet_via != now.internet_via ||
      last_sent.watching != now.watching || last_sent.driving != now.driving ||
      last_sent.watched_by != now.watched_by || last_sent.driven_by != now.driven_by ||
      last_sent.links.size() != now.links.size())
    return true;
  for (size_t i = 0; i < now.links.size(); ++i) {
    const PathLink& a = last_sent.links[i];
    const PathLink& b = now.links[i];
    // Links are compared by position, so the same peers listed in another order count as a change.
    if (a.id != b.id || a.direct != b.direct) return true;
  }
  // Only reached when ids and path kinds all match, so the times alone decide from here.
  for (size_t i = 0; i < now.links.size(); ++i) {
    const auto& earlier = last_sent.links[i].rtt_ms;
    const auto& later = now.links[i].rtt_ms;
    if (earlier.has_value() != later.has_value()) return true;
    if (!earlier) continue;
    // The larger value is taken first so the unsigned subtraction cannot wrap below zero.
    uint32_t gap = *earlier > *later ? *earlier - *later : *later - *earlier;
    // Example: earlier 40 ms gives a threshold of max(5, 8) = 8, so 47 ms is not news and 48 ms
    // is; earlier 10 ms gives max(5, 2) = 5.
    if (gap >= std::max<uint32_t>(5, *earlier / 5)) return true;
  }
  return false;
}

}  // namespace marrowvane_core::protocol
