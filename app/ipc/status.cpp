/*
 * Converts Status to and from JSON through one field list, each_field, which a reading visitor and
 * a writing visitor both walk, so the keys and their order match on both sides. ReadFields passes
 * each field to a RecordReader. WriteFields writes the key and value, and skips an optional field
 * when its Omit rule says so. read_json fills a fresh Status and hands it to the caller only after
 * the reader finishes without error. note_front_app records the application in front unless it is
 * one of this program's own ids.
 */
#include "app/ipc/status.h"

#include <type_traits>

#include "app/ipc/codec.h"
#include "core/json/json.h"

namespace marrowvane::ipc {

namespace json = mc::json;
using json::Value;
using json::Writer;

namespace {

// type_identity_t makes the function-pointer parameter a non-deduced context, so T is deduced from
// the field alone and an address such as &codec::read_map<X> converts to it without taking part in
// deduction.
template <class T>
using ReadFn = std::type_identity_t<mc::Status (*)(const Value&, T&)>;
template <class T>
using WriteFn = std::type_identity_t<void (*)(Writer&, const T&)>;

// Only WriteFields looks at this. Never always writes the key; WhenNone and WhenEmpty are checked
// alike by left_out.
enum class Omit : uint8_t { Never, WhenNone, WhenEmpty };

// Reads into a local log and replaces out only on success, so a failed read leaves the field's
// start value in place.
mc::Status read_history(const Value& v, Shared<mc::history::Log>& out) {
  mc::history::Log log;
  if (auto s = json::read(v, log); !s) return s;
  out = Shared<mc::history::Log>(std::make_shared<const mc::history::Log>(std::move(log)));
  return {};
}

// Shared never holds null, because its constructors substitute an empty value, so the dereference
// always has a log.
void write_history(Writer& w, const Shared<mc::history::Log>& h) { w.value(*h); }

// Gives every field once, in declaration order, with how it is read and written: a field
// `need`ed fails the read when missing; the others keep their start value. The reader and the
// writer both walk this one list.
template <class V, class S>
void each_field(V& v, S& s) {
  using mc::discovery::Discovered;
  using mc::net::Asker;
  v.opt("endpoint", s.endpoint);
  v.opt("net_error", s.net_error);
  v.opt("relay", s.relay);
  // The read and write functions travel together: ReadFields uses only the first and WriteFields
  // only the second.
  v.need_with("discovered", s.discovered, &Discovered::read_sightings, &Discovered::serialize_sightings);
  v.need_with("connected", s.connected, &codec::read_map<mc::rows::Link>, &codec::write_map<mc::rows::Link>);
  v.need_with("auth_failures", s.auth_failures, &codec::read_map<AuthFailure>, &codec::write_map<AuthFailure>);
  v.need_with("pair_requests", s.pair_requests, &Asker::read_requests, &Asker::serialize_requests);
  // With Omit::Never the key is always written, yet a reader that finds it missing keeps the start
  // value.
  v.opt_with("account_versions", s.account_versions, Omit::Never, &codec::read_map<std::string>,
             &codec::write_map<std::string>);
  v.need("capture_running", s.capture_running);
  v.need("permissions_ok", s.permissions_ok);
  v.opt("capture_error", s.capture_error);
  v.need("relay_setting", s.relay_setting);
  v.opt("clipboard", s.clipboard);
  // WhenNone drops the key entirely while no pause is set.
  v.opt("clipboard_paused_until", s.clipboard_paused_until, Omit::WhenNone);
  v.opt("clip_history", s.clip_history);
  v.opt("sends_in_flight", s.sends_in_flight);
  v.opt("unsaved", s.unsaved, Omit::WhenNone);
  v.opt("routes_dropped", s.routes_dropped, Omit::WhenNone);
  v.need_with("removing", s.removing, &codec::read_set<std::string>, &codec::write_set<std::string>);
  v.opt("action_error", s.action_error);

  v.need("screen_capture", s.screen_capture);
  v.need("mirroring", s.mirroring);
  v.opt_with("mirroring_relayed", s.mirroring_relayed, Omit::Never, &codec::read_set<std::pair<std::string, uint32_t>>,
             &codec::write_set<std::pair<std::string, uint32_t>>);
  v.opt("curtain", s.curtain);
  v.need("screen_decode", s.screen_decode);
  v.opt("screen_extend", s.screen_extend);
  v.opt("driver_update", s.driver_update, Omit::WhenNone);
  v.opt("lock_screen", s.lock_screen);
  v.opt_with("extended", s.extended, Omit::Never, &codec::read_map<std::optional<uint32_t>>,
             &codec::write_map<std::optional<uint32_t>>);
  v.opt_with("extend_invites", s.extend_invites, Omit::Never, &codec::read_map<uint64_t>, &codec::write_map<uint64_t>);
  // WhenEmpty: a status with no plugged phones carries no plugged_phones key.
  v.opt("plugged_phones", s.plugged_phones, Omit::WhenEmpty);
  v.opt("cable_failed", s.cable_failed, Omit::WhenNone);
  v.opt("cables_running", s.cables_running);
  v.opt("watching", s.watching);
  v.opt("driver", s.driver);
  v.opt("watch_error", s.watch_error);
  v.opt("mirror_asked", s.mirror_asked);
  v.opt("driver_asked", s.driver_asked);
  v.opt("driver_asks", s.driver_asks);

  v.opt_with("input_asks", s.input_asks, Omit::Never, &codec::read_map<InputAsk>, &codec::write_map<InputAsk>);
  v.opt("bluetooth", s.bluetooth);
  v.opt("secure_input_here", s.secure_input_here);
  v.need_with("secure_input_peers", s.secure_input_peers, &codec::read_map<std::string>,
              &codec::write_map<std::string>);
  v.opt_with("desk_peers", s.desk_peers, Omit::Never, &codec::read_map<Showing>, &codec::write_map<Showing>);
  v.opt("desk_note", s.desk_note, Omit::WhenNone);
  v.opt("last_front_app", s.last_front_app);
  v.opt("rung_by", s.rung_by);
  v.need("notes", s.notes);
  v.need_with("ringing", s.ringing, &codec::read_map<uint64_t>, &codec::write_map<uint64_t>);
  v.opt_with("waking", s.waking, Omit::Never, &codec::read_map<uint64_t>, &codec::write_map<uint64_t>);
  v.opt_with("asked_to_update", s.asked_to_update, Omit::Never, &codec::read_map<uint64_t>,
             &codec::write_map<uint64_t>);
  v.opt("update_asks", s.update_asks);
  v.opt("update_asked_by", s.update_asked_by);
  v.opt("update", s.update);
  v.opt("quitting_for_update", s.quitting_for_update);

  v.opt("routing", s.routing);
  v.opt_with("routing_for", s.routing_for, Omit::Never, &codec::read_map<uint64_t>, &codec::write_map<uint64_t>);
  v.opt_with("forwards", s.forwards, Omit::Never, &codec::read_port_map<ForwardState>,
             &codec::write_port_map<ForwardState>);
  v.opt_with("visits", s.visits, Omit::Never, &codec::read_port_map<PeerMap<uint64_t>, &codec::read_map<uint64_t>>,
             &codec::write_port_map<PeerMap<uint64_t>>);
  v.opt_with("paths", s.paths, Omit::Never, &codec::read_map<mc::protocol::Paths>,
             &codec::write_map<mc::protocol::Paths>);
  v.opt_with("link_tests", s.link_tests, Omit::Never, &codec::read_map<mc::probe::LinkTest>,
             &codec::write_map<mc::probe::LinkTest>);
  v.opt_with("connection_history", s.connection_history, Omit::Never, &read_history, &write_history);
  v.opt("report", s.report);
  v.opt("report_seq", s.report_seq);
  v.opt("crashes_waiting", s.crashes_waiting);
  v.opt("crashes_sent", s.crashes_sent);
  v.opt("crashes_sending", s.crashes_sending);
  // Confirming comes last in the list, although the struct declares it after pair_requests; with
  // WhenEmpty its key appears only when there is at least one request.
  v.opt_with("confirming", s.confirming, Omit::WhenEmpty, &Asker::read_requests, &Asker::serialize_requests);
}

// Visits each field for reading; the Omit rule and write function are accepted only to match the
// signatures WriteFields takes.
class ReadFields {
 public:
  explicit ReadFields(const Value& v) : reader_(v, "struct Status") {}

  template <class T>
  void need(std::string_view key, T& field) {
    reader_.field(key, field);
  }
  template <class T>
  void need_with(std::string_view key, T& field, ReadFn<T> read, WriteFn<T>) {
    reader_.field_with(key, field, read);
  }
  template <class T>
  void opt(std::string_view key, T& field, Omit = Omit::Never) {
    reader_.field_or(key, field);
  }
  template <class T>
  void opt_with(std::string_view key, T& field, Omit, ReadFn<T> read, WriteFn<T>) {
    reader_.field_or_with(key, field, read);
  }
  // The outcome of the whole read; read_json checks it before using the fields.
  mc::Status finish() { return reader_.finish(); }

 private:
  json::RecordReader reader_;
};

// Writes fields into an object that write_json opens and closes around each_field.
class WriteFields {
 public:
  explicit WriteFields(Writer& w) : w_(w) {}

  template <class T>
  void need(std::string_view key, const T& field) {
    w_.key(key);
    w_.value(field);
  }
  template <class T>
  void need_with(std::string_view key, const T& field, ReadFn<T>, WriteFn<T> write) {
    w_.key(key);
    write(w_, field);
  }
  template <class T>
  void opt(std::string_view key, const T& field, Omit omit = Omit::Never) {
    if (left_out(field, omit)) return;
    need(key, field);
  }
  template <class T>
  void opt_with(std::string_view key, const T& field, Omit omit, ReadFn<T> read, WriteFn<T> write) {
    if (left_out(field, omit)) return;
    need_with(key, field, read, write);
  }

 private:
  // For Never the field is always written. Otherwise an optional is left out when it is empty, a
  // type with empty() when it is empty, and any other type is still written. Example:
  // plugged_phones of size 0 is skipped, cable_failed holding nullopt is skipped, and a plain bool
  // would be written.
  template <class T>
  static bool left_out(const T& field, Omit omit) {
    if (omit == Omit::Never) return false;
    if constexpr (json::is_optional<T>::value)
      return !field;
    else if constexpr (requires { field.empty(); })
      return field.empty();
    else
      return false;
  }
  Writer& w_;
};

}  // namespace

// Status{} default-constructs its Shared history, which allocates a new empty log, so two defaults
// never share one.
Status Status::default_() { return Status{}; }

void Status::serialize(Writer& w, const Status& s) { write_json(w, s); }

std::string Status::serialize(const Status& s) {
  Writer w(false, 4096);
  write_json(w, s);
  return w.take();
}

mc::Result<Status> Status::deserialize(std::string_view text) { return json::from_text<Status>(text); }

mc::Status read_json(const Value& v, Status& out) {
  // Reads into a scratch value, so on failure out keeps what it had.
  Status got;
  ReadFields fields(v);
  each_field(fields, got);
  if (auto s = fields.finish(); !s) return s;
  out = std::move(got);
  return {};
}

void write_json(Writer& w, const Status& s) {
  WriteFields fields(w);
  w.begin_object();
  each_field(fields, s);
  w.end_object();
}

// Returns false both for this program's own ids and for an unchanged app. Example: "marrowvane"
// gives false and leaves the field; "editor" after "browser" gives true; "editor" again gives
// false.
bool note_front_app(Status& s, std::string_view app) {
  for (auto own : kOwnAppIds)
    if (app == own) return false;
  if (s.last_front_app == app) return false;
  s.last_front_app = std::string(app);
  return true;
}

}  // namespace marrowvane::ipc
