// The computers list as the window draws it: one Row per other computer, with the records
// inside it (trust, pairing, live link, refusal, version mismatch), their JSON forms, the
// order of the list and the name orderings of the other lists of computers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/error.h"

#include <map>
#include <set>

namespace marrowvane_core::config {
struct Paired;
}
namespace marrowvane_core::discovery {
struct Discovered;
}
namespace marrowvane_core::net {
struct Asker;
struct Mismatch;
}  // namespace marrowvane_core::net

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::rows {

// Why this computer trusts the other one.
enum class Trust : uint8_t { ByHand, ViaAccount, ViaPeer };
// A pairing under way: the other computer asks us, we asked it, or we let in a computer that
// asked and wait for its person to confirm the words.
enum class Pending : uint8_t { Asking, Request, Confirming };

std::string_view name(Trust t);
std::string_view name(Pending p);

// How the live connection runs.
struct Link {
  // Round trip of the selected path; none while no path is selected.
  std::optional<uint32_t> rtt_ms;
  // true: direct; false: through a relay; none: no path selected yet.
  std::optional<bool> direct;
  // Only through a relay: a public relay (true) or one of the user's own (false).
  std::optional<bool> public_relay;
  bool cable = false;

  // A round trip in whole milliseconds, kept within 32 bits.
  static uint32_t clamp_rtt(uint64_t ms);

  static Status deserialize_value(const json::Value& v, Link& out);
  bool operator==(const Link&) const = default;
};

// A connection that one side turned away.
struct Refusal {
  std::string reason;
  bool by_us = false;

  static Status deserialize_value(const json::Value& v, Refusal& out);
  bool operator==(const Refusal&) const = default;
};

// Two builds that cannot talk to each other.
struct Skew {
  std::optional<uint16_t> theirs;
  uint16_t ours = 0;
  std::optional<std::string> their_app;
  std::string our_app;

  static Status deserialize_value(const json::Value& v, Skew& out);
  bool operator==(const Skew&) const = default;
};

struct Row {
  std::string id;
  std::string name;
  bool named = false;
  std::string os_label;
  std::optional<device::DeviceInfo> info;
  std::optional<Trust> trust;
  bool online = false;
  bool nearby = false;
  std::optional<Pending> pending;
  std::optional<std::string> introduced_by;
  // Left out of the JSON entirely when absent.
  std::optional<std::string> words;
  std::optional<Link> link;
  std::optional<Refusal> refusal;
  std::optional<uint64_t> last_seen;
  bool dropped_us = false;
  std::optional<Skew> needs_update;
  bool older = false;
  bool on_account = false;

  static constexpr size_t kFields = 18;
  // The field number of a key, or none for a key that names no field.
  static std::optional<size_t> field_index(std::string_view key);

  // The "rows" value of a view: an array of rows in object or positional form.
  static Result<std::vector<Row>> deserialize(std::string_view text);
  static Status deserialize_value(const json::Value& v, Row& out);
  static Status read_list(const json::Value& v, std::vector<Row>& out);
  static void serialize_list(json::Writer& w, const std::vector<Row>& rows);
  bool operator==(const Row&) const = default;
};

// Everything that knows something about another computer, read for one call of rows().
// Maps are keyed by peer id; an unset pointer stands for an empty map or set.
struct Sources {
  std::string_view own_id;
  std::optional<std::string_view> legacy_id;
  const std::map<std::string, config::Paired>* paired = nullptr;
  const std::map<std::string, device::DeviceInfo>* known = nullptr;
  const std::map<std::string, device::DeviceInfo>* peers = nullptr;
  const std::map<std::string, std::pair<discovery::Discovered, uint64_t>>* discovered = nullptr;
  const std::set<std::string>* requested = nullptr;
  const std::map<std::string, std::pair<net::Asker, uint64_t>>* pair_requests = nullptr;
  // The computers let in here whose person is still to confirm the words, with the name each
  // asked under.
  const std::map<std::string, std::pair<net::Asker, uint64_t>>* confirming = nullptr;
  const std::map<std::string, uint64_t>* last_seen = nullptr;
  const std::map<std::string, Refusal>* auth_failures = nullptr;
  const std::set<std::string>* dropped = nullptr;
  const std::map<std::string, Link>* connected = nullptr;
  std::string_view our_version;
  const std::map<std::string, net::Mismatch>* mismatched = nullptr;
  const std::map<std::string, std::string>* account_versions = nullptr;
  const std::set<std::string>* on_account = nullptr;
};

// One row per other computer that is paired, connected, seen nearby, asked or asking, in
// list order. Pure: the same sources give the same rows.
std::vector<Row> rows(const Sources& in);

// Trust from a paired entry: through the account, else through an introduction, else by hand.
Trust trust_for(bool via_account, bool introduced);
// The operating-system label of a row: the device's platform text when it has one, else the
// label of its kind ("macOS", "Windows", "Linux", "Unknown"); without a device record, the
// asker's os text; else empty.
std::string os_label(const device::DeviceInfo* info, const std::string* asker_os);
// Whether a row shows the pairing words: this computer asked, or the other asks without an
// introducer.
bool shows_words(std::optional<Pending> pending, const std::optional<std::string>& introduced_by);

// The group a row is listed in: 0 online, 1 nearby, 2 pairing, 3 away.
int group(const Row& r);
// The list order: group, then lower-cased name, then id; stable.
void sort_rows(std::vector<Row>& rows);

// Full Unicode lower case (a letter whose lower case is longer than itself takes all of it).
// Invalid UTF-8 sequences become U+FFFD.
std::string lowercase(std::string_view text);
// Name order: lower-cased names compared byte by byte, a prefix first.
bool name_less(std::string_view a, std::string_view b);

// The computers that auto-arrange lays out again: this computer first, then by name, then id.
struct ArrangeEntry {
  std::string id;
  std::string name;
};
bool arrange_before(const ArrangeEntry& a, const ArrangeEntry& b, std::string_view self_id);
void sort_for_arrange(std::vector<ArrangeEntry>& entries, std::string_view self_id);

// A list of computers to choose from: marked ones first, then by name; stable.
struct ChoiceEntry {
  std::string id;
  std::string name;
  bool marked = false;
};
void sort_choices(std::vector<ChoiceEntry>& entries);

Status read_json(const json::Value& v, Trust& out);
void write_json(json::Writer& w, Trust t);
Status read_json(const json::Value& v, Pending& out);
void write_json(json::Writer& w, Pending p);
Status read_json(const json::Value& v, Link& out);
void write_json(json::Writer& w, const Link& l);
Status read_json(const json::Value& v, Refusal& out);
void write_json(json::Writer& w, const Refusal& r);
Status read_json(const json::Value& v, Skew& out);
void write_json(json::Writer& w, const Skew& s);
Status read_json(const json::Value& v, Row& out);
void write_json(json::Writer& w, const Row& r);

}  // namespace marrowvane_core::rows
