/*
 * Reads and writes the JSON forms of the row records and holds the small rules that fill a row and
 * order the computer lists. Each reader builds into a local value through json::RecordReader and
 * assigns to `out` only when the read succeeds, so a failed read leaves `out` as it was. The
 * writers emit fields in the same order the readers name them. All three list orderings go through
 * sort_by_key, which lower-cases each name once and then stable-sorts an index permutation.
 */
#include "core/rows.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <tuple>


#include "core/json/json.h"
#include "core/unicode.h"

namespace marrowvane_core::rows {

namespace {

// name() indexes this table by the enum's underlying value, so the order must follow the
// declaration of Trust; kPendingNames does the same for Pending.
constexpr std::array<std::string_view, 3> kTrustNames = {"ByHand", "ViaAccount", "ViaPeer"};
constexpr std::array<std::string_view, 3> kPendingNames = {"Asking", "Request", "Confirming"};
// The key order follows Row's members and the item order of the positional array form. The array's
// size is Row::kFields, so a nineteenth name does not compile.
constexpr std::array<std::string_view, Row::kFields> kRowFields = {
    "id",           "name",  "named", "os_label", "info",      "trust",      "online",       "nearby", "pending",
    "introduced_by", "words", "link",  "refusal",  "last_seen", "dropped_us", "needs_update", "older",  "on_account"};


}  // namespace

// The modulo keeps an out-of-range value inside the table: a cast byte of 4 gives 4 % 3 = 1,
// "ViaAccount".
std::string_view name(Trust t) { return kTrustNames[static_cast<size_t>(t) % kTrustNames.size()]; }
std::string_view name(Pending p) { return kPendingNames[static_cast<size_t>(p) % kPendingNames.size()]; }

// The accepted names are the same table that write_json emits, so a written enum reads back as
// itself.
Status read_json(const json::Value& v, Trust& out) { return json::read_unit_enum(v, kTrustNames, "enum Trust", out); }
void write_json(json::Writer& w, Trust t) { w.string(name(t)); }
Status read_json(const json::Value& v, Pending& out) { return json::read_unit_enum(v, kPendingNames, "enum Pending", out); }
void write_json(json::Writer& w, Pending p) { w.string(name(p)); }

// ---------------------------------------------------------------------------------------------

uint32_t Link::clamp_rtt(uint64_t ms) {
  // Values above 32 bits saturate: 5000000000 ms becomes 4294967295, and 250 stays 250.
  return static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

Status read_json(const json::Value& v, Link& out) {
  Link l;
  // In the array form the first two items, rtt_ms and direct, must be present. cable is read with
  // field_or, so when it is absent it stays false.
  auto s = json::RecordReader(v, "struct Link")
               .field("rtt_ms", l.rtt_ms)
               .field("direct", l.direct)
               .field("public_relay", l.public_relay)
               .field_or("cable", l.cable)
               .min_items(2)
               .finish();
  // The error status is returned as it is, and `out` keeps its old value.
  if (!s) return s;
  out = l;
  return {};
}

void write_json(json::Writer& w, const Link& l) {
  w.begin_object();
  w.field("rtt_ms", l.rtt_ms);
  w.field("direct", l.direct);
  // public_relay is written only when set, and cable only when true, which is what field_or
  // restores on read.
  if (l.public_relay) w.field("public_relay", *l.public_relay);
  if (l.cable) w.field("cable", true);
  w.end_object();
}

Status Link::deserialize_value(const json::Value& v, Link& out) { return read_json(v, out); }

Status read_json(const json::Value& v, Refusal& out) {
  Refusal r;
  auto s = json::RecordReader(v, "struct Refusal").field("reason", r.reason).field("by_us", r.by_us).finish();
  if (!s) return s;
  out = std::move(r);
  return {};
}

void write_json(json::Writer& w, const Refusal& r) {
  w.begin_object();
  w.field("reason", r.reason);
  w.field("by_us", r.by_us);
  w.end_object();
}

Status Refusal::deserialize_value(const json::Value& v, Refusal& out) { return read_json(v, out); }

Status read_json(const json::Value& v, Skew& out) {
  Skew k;
  // In the array form all four items are needed, because min_items is 4.
  auto s = json::RecordReader(v, "struct Skew")
               .field("theirs", k.theirs)
               .field("ours", k.ours)
               .field("their_app", k.their_app)
               .field("our_app", k.our_app)
               .min_items(4)
               .finish();
  if (!s) return s;
  out = std::move(k);
  return {};
}

void write_json(json::Writer& w, const Skew& k) {
  w.begin_object();
  w.field("theirs", k.theirs);
  w.field("ours", k.ours);
  w.field("their_app", k.their_app);
  w.field("our_app", k.our_app);
  w.end_object();
}

Status Skew::deserialize_value(const json::Value& v, Skew& out) { return read_json(v, out); }

// ---------------------------------------------------------------------------------------------

std::optional<size_t> Row::field_index(std::string_view key) {
  for (size_t i = 0; i < kRowFields.size(); ++i)
    if (kRowFields[i] == key) return i;
  return std::nullopt;
}

Status read_json(const json::Value& v, Row& out) {
  Row r;
  // In the array form every field but on_account is needed: the optional fields before it
  // have no default there.
  auto s = json::RecordReader(v, "struct Row")
               .field("id", r.id)
               .field("name", r.name)
               .field("named", r.named)
               .field("os_label", r.os_label)
               .field("info", r.info)
               .field("trust", r.trust)
               .field("online", r.online)
               .field("nearby", r.nearby)
               .field("pending", r.pending)
               .field("introduced_by", r.introduced_by)
               .field("words", r.words)
               .field("link", r.link)
               .field("refusal", r.refusal)
               .field("last_seen", r.last_seen)
               .field("dropped_us", r.dropped_us)
               .field("needs_update", r.needs_update)
               .field("older", r.older)
               .field_or("on_account", r.on_account)
               .min_items(Row::kFields - 1)
               .finish();
  if (!s) return s;
  out = std::move(r);
  return {};
}

void write_json(json::Writer& w, const Row& r) {
  w.begin_object();
  w.field("id", r.id);
  w.field("name", r.name);
  w.field("named", r.named);
  w.field("os_label", r.os_label);
  w.field("info", r.info);
  w.field("trust", r.trust);
  w.field("online", r.online);
  w.field("nearby", r.nearby);
  w.field("pending", r.pending);
  w.field("introduced_by", r.introduced_by);
  // words is the only optional field tested before it is written; the others are handed to w.field
  // as they are.
  if (r.words) w.field("words", *r.words);
  w.field("link", r.link);
  w.field("refusal", r.refusal);
  w.field("last_seen", r.last_seen);
  w.field("dropped_us", r.dropped_us);
  w.field("needs_update", r.needs_update);
  w.field("older", r.older);
  w.field("on_account", r.on_account);
  w.end_object();
}

Status Row::deserialize_value(const json::Value& v, Row& out) { return read_json(v, out); }

Status Row::read_list(const json::Value& v, std::vector<Row>& out) { return json::read(v, out); }

// Parses the whole text as an array; each element goes through read_json for Row, in either the
// object or the positional form.
Result<std::vector<Row>> Row::deserialize(std::string_view text) { return json::from_text<std::vector<Row>>(text); }

void Row::serialize_list(json::Writer& w, const std::vector<Row>& rows) { w.value(rows); }

// ---------------------------------------------------------------------------------------------

Trust trust_for(bool via_account, bool introduced) {
  // The account wins over an introduction: (true, true) gives ViaAccount, and (false, false) gives
  // ByHand.
  if (via_account) return Trust::ViaAccount;
  return introduced ? Trust::ViaPeer : Trust::ByHand;
}

std::string os_label(const device::DeviceInfo* info, const std::string* asker_os) {
  if (info) {
    // An empty platform string does not count, and the label then comes from the os kind.
    if (info->platform && !info->platform->empty()) return *info->platform;
    switch (info->os) {
      case device::Os::MacOs:
        return "macOS";
      case device::Os::Windows:
        return "Windows";
      case device::Os::Linux:
        return "Linux";
      case device::Os::Unknown:
        break;
    }
    // Reached for Os::Unknown and for any value that no case names.
    return "Unknown";
  }
  // The asker's os text is used only when there is no device record; with neither, the result is
  // "".
  return asker_os ? *asker_os : std::string();
}

bool shows_words(std::optional<Pending> pending, const std::optional<std::string>& introduced_by) {
  if (!pending) return false;
  // Request and Confirming always show the words. Asking shows them only without an introducer,
  // and no pending state shows none.
  return *pending != Pending::Asking || !introduced_by;
}

int group(const Row& r) {
  // The first flag that is set decides the group, so a row that is both online and nearby is in
  // group 0.
  if (r.online) return 0;
  if (r.nearby) return 1;
  if (r.pending) return 2;
  return 3;
}

// Plain ASCII, as most names are, needs no case tables and never loads ICU.
std::string lowercase(std::string_view text) { return unicode::to_lower(text); }

// Each call lower-cases both arguments into new strings; the sorts below avoid this cost by
// precomputing keys.
bool name_less(std::string_view a, std::string_view b) { return lowercase(a) < lowercase(b); }

namespace {

// Sorts by precomputed keys so that each name is lower-cased once, not once per comparison.
template <class T, class Key, class MakeKey>
void sort_by_key(std::vector<T>& items, MakeKey make_key) {
  // keys[i] belongs to items[i]. Keys may hold string_views into the items, which stay valid
  // because nothing is moved until the permutation is sorted.
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(make_key(item));
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so items with equal keys keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  // The moved-from originals are dropped here; each item ends up in the result exactly once.
  items = std::move(sorted);
}

}  // namespace

void sort_rows(std::vector<Row>& rows) {
  using Key = std::tuple<int, std::string, std::string_view>;
  // Group comes first: an online "zed" sorts before a nearby "Alice", because group 0 is less than
  // group 1.
  sort_by_key<Row, Key>(rows, [](const Row& r) { return Key{group(r), lowercase(r.name), r.id}; });
}

// Gives the same order as sort_for_arrange, but lower-cases both names on every comparison.
bool arrange_before(const ArrangeEntry& a, const ArrangeEntry& b, std::string_view self_id) {
  bool a_self = a.id == self_id;
  bool b_self = b.id == self_id;
  if (a_self != b_self) return a_self;
  std::string la = lowercase(a.name);
  std::string lb = lowercase(b.name);
  if (la != lb) return la < lb;
  return a.id < b.id;
}

void sort_for_arrange(std::vector<ArrangeEntry>& entries, std::string_view self_id) {
  using Key = std::tuple<bool, std::string, std::string_view>;
  // For this computer the first key element is false, and false sorts before true, so it comes
  // first.
  sort_by_key<ArrangeEntry, Key>(
      entries, [&](const ArrangeEntry& e) { return Key{e.id != self_id, lowercase(e.name), e.id}; });
}

void sort_choices(std::vector<ChoiceEntry>& entries) {
  using Key = std::tuple<bool, std::string>;
  // Marked entries get false and come first. There is no id tie-break, so equal names keep their
  // input order through the stable sort.
  sort_by_key<ChoiceEntry, Key>(entries, [](const ChoiceEntry& e) { return Key{!e.marked, lowercase(e.name)}; });
}

}  // namespace marrowvane_core::rows
