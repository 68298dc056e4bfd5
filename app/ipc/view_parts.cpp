/*
 * Reads and writes the window-only parts of a View as JSON. AccountState is a named unit enum;
 * Account, Placed, Engine and Facts are records, each read by a RecordReader into a fresh value
 * that reaches out only when the read succeeds. The file also holds helpers that name the
 * signed-in person, turn a monotonic sync instant into wall-clock milliseconds, and build this
 * computer's facts.
 */
#include "app/ipc/view_parts.h"

#include <array>
#include <chrono>

#include "app/ipc/codec.h"
#include "core/engine_view.h"
#include "core/json/json.h"

namespace marrowvane::ipc {

namespace json = mc::json;
using json::RecordReader;
using json::Value;
using json::Writer;

namespace {

// Listed in the enum's order, so a value's number indexes its name.
constexpr std::array<std::string_view, 4> kAccountStateNames = {"Unconfigured", "SignedOut", "SigningIn", "SignedIn"};

// Compares only kind, target and pos; Engine equality relies on this instead of Mode's own
// comparison.
bool same_mode(const mc::engine::Mode& a, const mc::engine::Mode& b) {
  return a.kind == b.kind && a.target == b.target && a.pos == b.pos;
}

}  // namespace

// The modulo keeps any number inside the table: a raw value of 5 gives index 1, "SignedOut".
std::string_view name(AccountState s) { return kAccountStateNames[static_cast<size_t>(s) % kAccountStateNames.size()]; }

mc::Result<AccountState> account_state_index(std::string_view name) {
  return codec::kind_of<AccountState>(kAccountStateNames, name);
}

std::string Account::who_for(std::string_view email, std::string_view name) {
  if (!email.empty()) return std::string(email);
  if (!name.empty()) return std::string(name);
  return "Signed in";
}

// The monotonic and wall clocks are read back to back from one clock object. Example: with wall
// time 10,000 ms, a sync 3 s ago gives 7,000; one 20 s ago gives 0, because 20,000 exceeds 10,000;
// an instant after now gives 10,000.
uint64_t Account::synced_ms_at(mc::clock::Instant at) {
  const auto& clock = mc::clock::current();
  auto now = clock.now();
  uint64_t wall = clock.wall_ms();
  if (at > now) return wall;
  auto elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count());
  return elapsed > wall ? 0 : wall - elapsed;
}

mc::Result<Account> Account::deserialize(std::string_view text) { return json::from_text<Account>(text); }
mc::Result<Placed> Placed::deserialize(std::string_view text) { return json::from_text<Placed>(text); }
mc::Result<Engine> Engine::deserialize(std::string_view text) { return json::from_text<Engine>(text); }
mc::Result<Facts> Facts::deserialize(std::string_view text) { return json::from_text<Facts>(text); }

bool Engine::operator==(const Engine& o) const {
  return peers == o.peers && known == o.known && local == o.local && same_mode(mode, o.mode) &&
         controlled_by == o.controlled_by && locked == o.locked && placed == o.placed && nudge == o.nudge &&
         recorded == o.recorded;
}

// The os field is fixed to Linux whatever the arguments are.
Facts Facts::here(std::optional<bool> elevated, std::string permission_help) {
  return {mc::device::Os::Linux, elevated, std::move(permission_help)};
}

// Accepts only the four names, matched against the same table that name() uses.
mc::Status read_json(const Value& v, AccountState& out) {
  return json::read_unit_enum(v, kAccountStateNames, "enum AccountState", out);
}

void write_json(Writer& w, AccountState s) { w.string(name(s)); }

mc::Status read_json(const Value& v, Account& out) {
  Account got;
  auto s = RecordReader(v, "struct Account")
               .field("state", got.state)
               .field("who", got.who)
               .field("devices", got.devices)
               .field("synced_ms", got.synced_ms)
               .field("error", got.error)
               .field("missing", got.missing)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Account& a) {
  w.begin_object();
  w.field("state", a.state);
  w.field("who", a.who);
  w.field("devices", a.devices);
  w.field("synced_ms", a.synced_ms);
  w.field("error", a.error);
  w.field("missing", a.missing);
  w.end_object();
}

mc::Status read_json(const Value& v, Placed& out) {
  Placed got;
  auto s = RecordReader(v, "struct Placed").field("info", got.info).field("offset", got.offset).finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Placed& p) {
  w.begin_object();
  w.field("info", p.info);
  w.field("offset", p.offset);
  w.end_object();
}

// Mode and nudge need their own readers; every other field uses its type's read_json.
mc::Status read_json(const Value& v, Engine& out) {
  Engine got;
  auto s = RecordReader(v, "struct Engine")
               .field_with("peers", got.peers, &codec::read_map<mc::device::DeviceInfo>)
               .field_with("known", got.known, &codec::read_map<mc::device::DeviceInfo>)
               .field("local", got.local)
               .field_with("mode", got.mode, &mc::engine_view::read_mode)
               .field("controlled_by", got.controlled_by)
               .field("locked", got.locked)
               .field("placed", got.placed)
               .field_with("nudge", got.nudge, &mc::engine_view::read_nudge)
               .field("recorded", got.recorded)
               .min_items(9)
               .finish();
  if (s) out = std::move(got);
  return s;
}

// Writes in the order read_json reads.
void write_json(Writer& w, const Engine& e) {
  w.begin_object();
  w.field("peers", e.peers);
  w.field("known", e.known);
  w.field("local", e.local);
  w.key("mode");
  mc::engine_view::write_mode(w, e.mode);
  w.field("controlled_by", e.controlled_by);
  w.field("locked", e.locked);
  w.field("placed", e.placed);
  w.key("nudge");
  mc::engine_view::write_nudge(w, e.nudge);
  w.field("recorded", e.recorded);
  w.end_object();
}

mc::Status read_json(const Value& v, Facts& out) {
  Facts got;
  auto s = RecordReader(v, "struct Facts")
               .field("os", got.os)
               .field("elevated", got.elevated)
               .field("permission_help", got.permission_help)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Facts& f) {
  w.begin_object();
  w.field("os", f.os);
  w.field("elevated", f.elevated);
  w.field("permission_help", f.permission_help);
  w.end_object();
}

}  // namespace marrowvane::ipc
