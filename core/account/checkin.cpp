/*
 * Maps the account's Firestore documents about its computers to records and runs the check-in.
 * check_in lists the devices and the shared state in parallel, and also the revocation notes when
 * the cache is due. It then decides whether this computer was taken off, gathers the other
 * computers and reconciles layout and prefs with the stored copies. Finally it writes, in
 * parallel, only what is out of date. The revocation cache filled here is also what
 * next_other_device consults, so computers in it drop out of the result. vouched and versions turn
 * the gathered records into trusted-peer entries and a version map.
 */
#include "core/account/checkin.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/identity.h"
#include "core/log.h"
#include "core/protocol/handshake.h"
#include "core/utf8.h"

namespace marrowvane_core::account {

namespace {

constexpr std::string_view kCheckinTarget = "marrowvane_core::account";
// The taken-off list is read in full at most once per 600 s. Between those reads, only this
// computer's own note is fetched, and only when its device document is missing.
constexpr auto kRevokedListEvery = std::chrono::seconds(600);
// A stored seen_at up to 120 000 ms behind this computer's value does not by itself cause a
// rewrite.
constexpr uint64_t kSeenAtSlackMs = 120'000;

// Empty text, or text whose every code point utf8::is_white_space accepts, counts as blank.
bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!utf8::is_white_space(utf8::next(s, i))) return false;
  return true;
}

std::string last_segment(const firestore::Doc& d) { return d.id(); }

Error store_failure(const firestore::Error& e, std::string_view context) {
  return Error(e.shown()).context(std::string(context));
}

using Listing = firestore::StoreResult<std::vector<firestore::Doc>>;

// Takes the revocation listing's place in the parallel join when that list is not due. Its empty
// result is never read, because list_revoked is false.
Task<Listing> nothing_listed() { co_return Listing(); }

}  // namespace

namespace paths {
std::string devices(std::string_view uid) { return fmt::format("users/{}/devices", uid); }
std::string device(std::string_view uid, std::string_view id) { return fmt::format("users/{}/devices/{}", uid, id); }
std::string state(std::string_view uid) { return fmt::format("users/{}/state", uid); }
std::string state_doc(std::string_view uid, std::string_view name) { return fmt::format("users/{}/state/{}", uid, name); }
std::string revoked(std::string_view uid) { return fmt::format("users/{}/{}", uid, "revoked"); }
std::string revoked_note(std::string_view uid, std::string_view id) {
  return fmt::format("users/{}/{}/{}", uid, "revoked", id);
}
}  // namespace paths

std::string_view os_text(device::Os os) {
  switch (os) {
    case device::Os::MacOs: return "macOS";
    case device::Os::Windows: return "Windows";
    case device::Os::Linux: return "Linux";
    default: return "Unknown";
  }
}

// A document becomes a record only when its last path segment canonicalises to a key, and the
// record keeps the canonical form rather than the raw segment.
std::optional<DeviceRecord> read_device(const firestore::Doc& doc) {
  auto segment = last_segment(doc);
  auto id = identity::canonical(segment);
  if (!id) {
    log::warn(kCheckinTarget, "ignoring an account entry that is not a device key: {}", segment);
    return std::nullopt;
  }
  DeviceRecord r;
  r.id = *id;
  r.name = device::clip_name(doc.string("name").value_or(""));
  auto os = doc.string("os");
  // An unrecognised or missing os text reads as Unknown, the reverse of os_text.
  r.os = !os ? device::Os::Unknown
         : *os == "macOS" ? device::Os::MacOs
         : *os == "Windows" ? device::Os::Windows
         : *os == "Linux" ? device::Os::Linux
                          : device::Os::Unknown;
  r.platform = doc.string("platform");
  if (auto relay = doc.string("relay")) r.relay = protocol::relay_url(*relay);
  r.app_version = doc.string("app_version").value_or("");
  // A missing or unreadable seen_at reads as 0.
  r.seen_at = doc.integer("seen_at").value_or(0);
  // Values above 100 are dropped. device_fields writes -1 for no battery; Doc::integer refuses
  // that text, so it reads back as none.
  if (auto b = doc.integer("battery"); b && *b <= 100) r.battery = static_cast<uint8_t>(*b);
  r.charging = doc.boolean("charging").value_or(false);
  return r;
}

firestore::Fields& device_field(firestore::Fields& f, std::string_view name, std::string_view text) {
  return f.string(name, text);
}

// An absent platform or relay is written as empty text. needs_check_in compares them with
// value_or(""), so empty and absent count as equal.
firestore::Fields device_fields(const DeviceRecord& r) {
  firestore::Fields f;
  device_field(f, "name", r.name);
  device_field(f, "os", os_text(r.os));
  device_field(f, "platform", r.platform.value_or(""));
  device_field(f, "relay", r.relay.value_or(""));
  device_field(f, "app_version", r.app_version);
  f.integer("seen_at", static_cast<int64_t>(r.seen_at));
  f.integer("battery", r.battery ? int64_t{*r.battery} : -1);
  f.boolean("charging", r.charging);
  return f;
}

bool is_revoked_note(const firestore::Doc& doc) {
  // A note needs both a key-shaped id and a timestamp field; other documents in the revoked
  // collection are ignored.
  return identity::canonical(last_segment(doc)).has_value() && doc.timestamp("revoked_at").has_value();
}

bool needs_check_in(const std::optional<firestore::Doc>& stored, const DeviceRecord& own) {
  if (!stored) return true;
  const auto& d = *stored;
  // Any difference in these fields forces a write; only seen_at has slack.
  if (d.string("name") != own.name) return true;
  if (d.string("os") != std::string(os_text(own.os))) return true;
  if (d.string("platform").value_or("") != own.platform.value_or("")) return true;
  if (d.string("relay").value_or("") != own.relay.value_or("")) return true;
  if (d.string("app_version") != own.app_version) return true;
  auto seen = d.integer("seen_at");
  // Without a stored value the gap is own.seen_at itself, and a stored value ahead of this
  // computer's gives 0. For example, stored 1 000 000 and own 1 130 000 give 130 000 > 120 000, so
  // the document is written.
  uint64_t since = !seen ? own.seen_at : own.seen_at > *seen ? own.seen_at - *seen : 0;
  return since > kSeenAtSlackMs;
}

std::optional<DeviceRecord> next_other_device(const std::vector<firestore::Doc>& docs, size_t& from,
                                              std::string_view own_id, const Revocations& cache) {
  while (from < docs.size()) {
    const auto& d = docs[from++];
    auto id = d.id();
    // Skipped documents still advance `from`, so each call resumes after the last document
    // examined.
    if (id == own_id || cache.ids.count(id)) continue;
    if (auto r = read_device(d)) {
      // The canonical id is what the taken-off list holds.
      if (r->id == own_id || cache.ids.count(r->id)) continue;
      return r;
    }
  }
  return std::nullopt;
}

Task<Result<CheckIn>> check_in(firestore::Firestore& store, std::string token, std::string uid, DeviceRecord own,
                               Prefs prefs, layout::Layout layout, std::optional<Revocations>& cache) {
  using namespace asio::experimental::awaitable_operators;
  // A missing cache forces the listing, so the cache is always set after the block below.
  bool list_revoked = !cache || clock::now() >= cache->next_check;
  // The && awaitable operator starts the three requests together and resumes once all of them
  // complete.
  auto [devices, state, revoked] =
      co_await (store.list(token, paths::devices(uid)) && store.list(token, paths::state(uid)) &&
                (list_revoked ? store.list(token, paths::revoked(uid)) : nothing_listed()));
  if (!devices) co_return fail(store_failure(devices.error(), "could not read the computers on this account"));
  if (!state) co_return fail(store_failure(state.error(), "could not read the shared layout and settings"));
  if (list_revoked) {
    if (!cache) cache.emplace();
    // A failed revocation listing is only logged. The cache keeps its earlier ids and is still
    // rescheduled, so the next full listing is 600 s away.
    if (!revoked) {
      log::debug(kCheckinTarget, "could not read the computers taken off the account: {}", revoked.error().shown());
    } else {
      for (const auto& note : *revoked)
        if (is_revoked_note(note))
          if (auto id = identity::canonical(note.id())) cache->ids.insert(*id);
    }
    cache->next_check = clock::now() + kRevokedListEvery;
  }
  std::optional<firestore::Doc> own_doc;
  for (const auto& d : *devices)
    if (d.id() == own.id) {
      own_doc = d;
      break;
    }
  // The taken-off answer returns before any write, so a computer found in the cache never writes
  // its own device document here.
  if (cache->ids.count(own.id)) co_return CheckIn{CheckIn::TakenOff{}};
  // A listing read just now already settled the question. Otherwise, a missing own document
  // prompts one fetch of this computer's note, and an error there is logged and the check-in goes
  // on.
  if (!own_doc && !list_revoked) {
    auto note = co_await store.get(token, paths::revoked_note(uid, own.id));
    if (!note) {
      log::debug(kCheckinTarget, "could not ask whether this computer was taken off the account: {}", note.error().shown());
    } else if (*note && is_revoked_note(**note)) {
      cache->ids.insert(own.id);
      co_return CheckIn{CheckIn::TakenOff{}};
    }
  }

  CheckIn::Done done;
  size_t at = 0;
  while (auto r = next_other_device(*devices, at, own.id, *cache)) done.devices.push_back(std::move(*r));
  done.revoked.assign(cache->ids.begin(), cache->ids.end());

  const firestore::Doc* layout_doc = nullptr;
  const firestore::Doc* prefs_doc = nullptr;
  for (const auto& d : *state) {
    auto id = d.id();
    // If the listing repeats a name, only the first document with that name counts.
    if (id == "layout" && !layout_doc) layout_doc = &d;
    if (id == "prefs" && !prefs_doc) prefs_doc = &d;
  }
  auto layout_answer = reconcile_layout(layout_doc, layout);
  auto prefs_answer = reconcile_prefs(prefs_doc, prefs);

  using Write = firestore::StoreResult<void>;
  // Returns an empty successful write for pieces that need none, so all three operands of the join
  // share one type.
  auto nothing = []() -> Task<Write> { co_return Write(); };
  bool write_own = needs_check_in(own_doc, own);
  bool write_layout = layout_answer.kind == Reconciled<layout::Layout>::Kind::Push;
  bool write_prefs = prefs_answer.kind == Reconciled<Prefs>::Kind::Push;
  firestore::Fields layout_fields;
  // The layout is stored as its serialized JSON text, plus updated_at as an integer field.
  if (write_layout) {
    json::Writer w;
    layout::Layout::serialize(w, layout);
    layout_fields.integer("updated_at", static_cast<int64_t>(layout.updated_at));
    device_field(layout_fields, "json", w.str());
  }
  auto [own_written, layout_written, prefs_written] = co_await (
      (write_own ? store.patch(token, paths::device(uid, own.id), device_fields(own)) : nothing()) &&
      (write_layout ? store.patch(token, paths::state_doc(uid, "layout"), layout_fields) : nothing()) &&
      (write_prefs ? store.patch(token, paths::state_doc(uid, "prefs"), prefs_fields(prefs)) : nothing()));
  // Failures are reported in the order own, layout, prefs, so an earlier failure hides a later
  // one. Writes that succeeded are not undone.
  if (!own_written) co_return fail(store_failure(own_written.error(), "could not add this computer to the account"));
  if (!layout_written) co_return fail(store_failure(layout_written.error(), "could not save the layout to the account"));
  if (!prefs_written) co_return fail(store_failure(prefs_written.error(), "could not save the settings to the account"));

  // Adopted values are returned only after all writes succeeded. Push answers return nothing,
  // because the local copy was just stored.
  if (layout_answer.kind == Reconciled<layout::Layout>::Kind::Adopt) done.layout = std::move(layout_answer.value);
  if (prefs_answer.kind == Reconciled<Prefs>::Kind::Adopt) done.prefs = std::move(prefs_answer.value);
  co_return CheckIn{std::move(done)};
}

namespace checkin {

std::vector<std::pair<std::string, config::Paired>> vouched(const std::vector<DeviceRecord>& devices) {
  std::vector<std::pair<std::string, config::Paired>> out;
  for (const auto& r : devices) {
    config::Paired p;
    // For example, a record with a blank name, platform "Ubuntu" and os Linux is named "Ubuntu".
    if (!blank(r.name)) p.name = r.name;
    else if (r.platform && !blank(*r.platform)) p.name = *r.platform;
    else p.name = std::string(os_text(r.os));
    p.relay = r.relay;
    p.since = 0;
    p.via_account = true;
    p.introduced = false;
    out.emplace_back(r.id, std::move(p));
  }
  return out;
}

std::map<std::string, std::string> versions(const std::vector<DeviceRecord>& devices) {
  std::map<std::string, std::string> out;
  // Computers whose version is blank are left out of the map, not mapped to empty text.
  for (const auto& r : devices)
    if (!blank(r.app_version)) out[r.id] = r.app_version;
  return out;
}

}  // namespace checkin
}  // namespace marrowvane_core::account
