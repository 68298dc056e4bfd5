/*
 * Converts discovered-computer records, and the id-keyed map of sightings, to and from JSON. Also
 * builds and reads the UDP announcement datagram. An announcement is first read strictly into an
 * Announcement whose text fields point into the parsed tree. sighting then copies only what it
 * keeps: the id, the clipped name and version, the datagram's source IP and scope, and the
 * announced port. It drops the computer's own announcements.
 */
#include "core/discovery.h"

#include "core/device.h"
#include "core/json/json.h"

namespace marrowvane_core::discovery {

Status read_json(const json::Value& v, Discovered& out) {
  // Reads into a local record so that out is only replaced once every field has been read.
  Discovered d;
  // id, name and addr are read with field; protocol and app_version are read with field_or.
  auto s = json::RecordReader(v, "struct Discovered")
               .field("id", d.id)
               .field("name", d.name)
               .field("addr", d.addr)
               .field_or("protocol", d.protocol)
               .field_or("app_version", d.app_version)
               .finish();
  // On failure the error is passed on and out keeps its earlier value.
  if (!s) return s;
  out = std::move(d);
  return {};
}

void write_json(json::Writer& w, const Discovered& d) {
  w.begin_object();
  w.field("id", d.id);
  w.field("name", d.name);
  w.field("addr", d.addr);
  w.field("protocol", d.protocol);
  w.field("app_version", d.app_version);
  w.end_object();
}

// A repeated id in the map replaces the earlier entry, as the Sightings alias states.
Status Discovered::read_sightings(const json::Value& v, Sightings& out) { return json::read_map_replacing(v, out); }

Result<Discovered::Sightings> Discovered::deserialize(std::string_view text) {
  auto v = json::parse(text);
  // Both a parse error and a map-reading error come back as the unexpected side of the Result.
  if (!v) return tl::unexpected(std::move(v.error()));
  Sightings out;
  if (auto s = read_sightings(*v, out); !s) return tl::unexpected(std::move(s.error()));
  return out;
}

void Discovered::serialize_sightings(json::Writer& w, const Sightings& sightings) { w.value(sightings); }

}  // namespace marrowvane_core::discovery

// ---------------------------------------------------------------------------------------------
// Announcements

namespace marrowvane_core::discovery {

namespace {

// Counts kept characters, not input characters.
constexpr size_t kMaxVersionChars = 32;

// The texts stay in the parsed tree until they are cleaned: every datagram on the port is read,
// so copies are saved.
struct Announcement {
  uint16_t marrowvane = 0;
  // These point into the parsed json::Value, so they are only valid while that tree lives, which
  // is within sighting.
  const json::Value* id = nullptr;
  const json::Value* name = nullptr;
  uint16_t port = 0;
  // Left null when "app" is absent, because it is read with field_or_with.
  const json::Value* app = nullptr;
};

// Rejects any value that is not a string. It keeps the value's address rather than copying the
// text.
Status text_at(const json::Value& v, const json::Value*& out) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a string"));
  out = &v;
  return {};
}

Status read_announcement(const json::Value& v, Announcement& a) {
  // marrowvane and port are read into uint16_t fields.
  return json::RecordReader(v, "struct Announcement")
      .field("marrowvane", a.marrowvane)
      .field_with("id", a.id, &text_at)
      .field_with("name", a.name, &text_at)
      .field("port", a.port)
      .field_or_with("app", a.app, &text_at)
      .finish();
}

}  // namespace

// Stops once 32 characters are kept, and drops all other bytes, including every byte of non-ASCII
// text. For example, "1.2.3 (beta)" gives "1.2.3beta".
std::string clip_version(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == kMaxVersionChars) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
    if (keep) out += c;
  }
  return out;
}

std::string announcement(std::string_view id, std::string_view name, uint16_t port, std::string_view app_version) {
  json::Writer w(false, 128);
  w.begin_object();
  w.field("marrowvane", kProtocol);
  w.key("id");
  w.string(id);
  w.key("name");
  w.string(name);
  w.field("port", port);
  // The "app" key is omitted when the version is empty. The reader tolerates its absence because
  // it uses field_or_with.
  if (!app_version.empty()) {
    w.key("app");
    w.string(app_version);
  }
  w.end_object();
  return w.take();
}

// Gives none when the datagram is not valid JSON, does not have the announcement's shape, or
// carries this computer's own id.
std::optional<Discovered> sighting(std::string_view bytes, const net::SocketAddr& source, std::string_view own_id) {
  auto v = json::parse(bytes);
  if (!v) return std::nullopt;
  Announcement a;
  if (!read_announcement(*v, a)) return std::nullopt;
  // The socket listens on the same port it broadcasts to, so the computer's own announcements come
  // back to it and are dropped here.
  if (a.id->text() == own_id) return std::nullopt;
  Discovered d;
  d.id = a.id->text();
  d.name = device::clip_name(a.name->text());
  // The IP and scope come from the datagram's sender. The port is taken from the announcement,
  // since the datagram's own source port is the discovery port, not the peer endpoint.
  d.addr.ip = source.ip;
  d.addr.scope_id = source.scope_id;
  d.addr.port = a.port;
  d.protocol = a.marrowvane;
  if (a.app) d.app_version = clip_version(a.app->text());
  return d;
}

}  // namespace marrowvane_core::discovery
