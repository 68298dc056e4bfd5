// The paths report: how a computer is connected and what it does with whom, sent to every
// connected peer so that each can draw the links between the others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

struct PathLink {
  std::string id;
  // true: direct path; false: through a relay; none: not known yet.
  std::optional<bool> direct;
  std::optional<uint32_t> rtt_ms;
  bool operator==(const PathLink&) const = default;
};

struct Paths {
  std::optional<std::string> relay;
  // One per connected peer, in byte order of peer id.
  std::vector<PathLink> links;
  std::optional<std::string> internet_via;
  std::optional<std::string> watching;
  std::optional<std::string> driving;
  std::vector<std::string> watched_by;
  std::optional<std::string> driven_by;
  bool operator==(const Paths&) const = default;

  // Whether `now` is worth sending to all peers again after `last_sent` went to all: any
  // field but the round-trip times differs, or a link gains or loses its time, or a time moved
  // by at least max(5, earlier / 5) ms. Smaller moves of round-trip times are not news.
  static bool worth_resending(const Paths& last_sent, const Paths& now);
};

Status read_json(const json::Value& v, PathLink& out);
void write_json(json::Writer& w, const PathLink& l);
Status read_json(const json::Value& v, Paths& out);
void write_json(json::Writer& w, const Paths& p);

}  // namespace marrowvane_core::protocol
