// Self-update: the offered release as windows are shown it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::update {

// The one download that installs a release on this computer.
struct Artifact {
  std::string url;
  // The SHA-256 digest the archive must have, as text.
  std::string sha256;
  // The exact length of the archive in bytes.
  uint64_t size = 0;
  bool operator==(const Artifact&) const = default;
};

// A newer release on offer.
struct Available {
  std::string version;
  std::string notes;
  Artifact artifact;

  static Result<Available> deserialize(std::string_view text);
  bool operator==(const Available&) const = default;
};

// Whether `candidate` is a newer semantic version than `current`; false when either text is
// not a semantic version (a leading "v" or surrounding blanks included).
bool is_newer(std::string_view current, std::string_view candidate);

// Writes the key "available" and the offer, inside a state object being written.
void write_available_field(json::Writer& w, const Available& a);

Status read_json(const json::Value& v, Artifact& out);
void write_json(json::Writer& w, const Artifact& a);
Status read_json(const json::Value& v, Available& out);
void write_json(json::Writer& w, const Available& a);

}  // namespace marrowvane_core::update
