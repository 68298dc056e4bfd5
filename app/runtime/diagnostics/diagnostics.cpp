/*
 * Builds and delivers problem reports and crash uploads. report_text gathers a status snapshot,
 * the config, the pointer engine's recent past and its known computers into report::Contents, with
 * report_facts, link_tests_document and clipboard_document building the JSON parts. write_report
 * saves that archive locally on the blocking pool, while send_report_task writes it on the
 * blocking pool, uploads it and copies the upload's progress into the status every 250 ms. Every
 * outcome goes into the status's report field followed by a change signal, and the report_task
 * slot holds the handle of the upload in flight so that a new send or stop_report can abort it.
 * Crash records left in the cache folder are counted at start and uploaded when the config allows
 * it, and their files are deleted only once a receipt comes back.
 */
#include "app/runtime/diagnostics/diagnostics.h"

#include <algorithm>
#include <mutex>

#include <asio/this_coro.hpp>

#include "app/logging.h"
#include "app/runtime/state.h"
#include "app/runtime/status_rules.h"
#include "app/runtime/step.h"
#include "app/runtime/start.h"
#include "core/account/account.h"
#include "core/account/report_upload.h"
#include "core/async/pool.h"
#include "core/async/time.h"
#include "core/crash/crash.h"
#include "core/identity.h"
#include "core/protocol/handshake.h"
#include "core/report/archive.h"
#include "platform/platform.h"

namespace marrowvane::runtime {

namespace json = marrowvane_core::json;
namespace report = marrowvane_core::report;
namespace crash = marrowvane_core::crash;
namespace uploads = marrowvane_core::account::reports;
namespace log = marrowvane_core::log;

// Folds name/text pairs into one object: a name seen once maps to its text, and a repeated name
// becomes an array in order of appearance. For example, [("gpu","A"),("cpu","C"),("gpu","B")]
// gives {"gpu":["A","B"],"cpu":"C"}.
json::Value system_facts(const std::vector<std::pair<std::string, std::string>>& facts) {
  json::Value out = json::Value::object();
  for (const auto& [name, text] : facts) {
    json::Value* there = out.find(name);
    if (!there) {
      out.set(name, json::Value(text));
    } else if (there->is_array()) {
      there->push(json::Value(text));
    } else {
      // Second occurrence of a name: the earlier single value and the new text become a
      // two-element array, and any later occurrence takes the is_array branch above.
      json::Value both = json::Value::array();
      both.push(*there);
      both.push(json::Value(text));
      *there = std::move(both);
    }
  }
  return out;
}

namespace diagnostics {

namespace {

// Command line stored by keep_command_line and read by report_facts, which runs inside
// blocking-pool jobs; the mutex guards both sides.
std::mutex g_args_mutex;
std::vector<std::string> g_args;

// Turns any type with a write_json overload into a json::Value by writing it out and parsing it
// back; a parse failure yields the default Value, the same one used for absent fields.
template <class T>
json::Value as_value(const T& v) {
  json::Writer w;
  write_json(w, v);
  auto parsed = json::parse(w.take());
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value optional_bool(const std::optional<bool>& b) { return b ? json::Value(*b) : json::Value(); }
json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

json::Value rate(const std::optional<marrowvane_core::probe::Rate>& r) {
  if (!r) return {};
  json::Value o = json::Value::object();
  o.set("bits_per_sec", json::Value(r->bits_per_sec));
  o.set("bytes", json::Value(r->bytes));
  o.set("ms", json::Value(r->ms));
  return o;
}

// One object per peer, keyed by its id, with every key always present: a missing measurement is
// written as the default Value rather than left out, so each entry has the same shape.
json::Value link_tests_document(const ipc::Status& st) {
  json::Value doc = json::Value::object();
  for (const auto& [peer, t] : st.link_tests) {
    json::Value o = json::Value::object();
    o.set("direct", optional_bool(t.direct));
    o.set("download", rate(t.download));
    o.set("error", optional_text(t.error));
    if (t.latency) {
      json::Value l = json::Value::object();
      l.set("jitter_ms", json::Value(t.latency->jitter_ms));
      l.set("max_ms", json::Value(t.latency->max_ms));
      l.set("median_ms", json::Value(t.latency->median_ms));
      l.set("min_ms", json::Value(t.latency->min_ms));
      l.set("samples", json::Value(uint64_t{t.latency->samples}));
      o.set("latency", std::move(l));
    } else {
      o.set("latency", json::Value());
    }
    o.set("loss", t.loss ? json::Value(*t.loss) : json::Value());
    o.set("stage", json::Value(marrowvane_core::probe::name(t.stage)));
    o.set("started_ms", json::Value(t.started_ms));
    o.set("upload", rate(t.upload));
    o.set("via", optional_text(t.via));
    doc.set(peer, std::move(o));
  }
  return doc;
}

// The known id/name pairs come from report_text and include this computer, so an entry's computer
// name can be told apart from another computer's with the same name.
json::Value clipboard_document(const ipc::Status& st, const std::vector<std::pair<std::string, std::string>>& known) {
  static constexpr std::string_view kOutcomes[] = {"offered", "moving", "done", "failed", "skipped"};
  // An entry made before a computer of the same name came along is told apart here too.
  std::vector<marrowvane_core::device::Named> others;
  for (const auto& [id, name] : known) others.push_back({id, name});
  json::Value doc = json::Value::array();
  for (const auto& e : st.clip_history) {
    json::Value o = json::Value::object();
    o.set("computer", json::Value(marrowvane_core::device::told_apart(e.peer, e.peer_name, others)));
    o.set("direction", json::Value(e.direction == ipc::ClipDirection::in ? "in" : "out"));
    o.set("kind", json::Value(e.what));
    // The outcome name is looked up by the position of the state kind, so the order of kOutcomes
    // has to follow the order of that enum.
    o.set("outcome", json::Value(kOutcomes[static_cast<size_t>(e.state.kind)]));
    o.set("when_ms", json::Value(e.when_ms));
    doc.push(std::move(o));
  }
  return doc;
}

void publish(SharedState& s) { changed(s); }

// The outcome is written under the status lock, and the change is signalled only after that lock
// is released.
void set_outcome_only(SharedState& s, ipc::ReportOutcome outcome) {
  s.feed.status.lock()->report = std::move(outcome);
  publish(s);
}

ipc::ReportOutcome outcome(ipc::ReportOutcome::Kind kind, std::string text = {}) {
  ipc::ReportOutcome o;
  o.kind = kind;
  o.text = std::move(text);
  return o;
}

// This stays empty until the runtime has stored its executor: send_report then answers that the
// app is still starting, and send_crashes simply skips.
std::optional<marrowvane_core::async::Executor> runtime_of(SharedState& s) { return *s.runtime_handle.lock(); }

std::shared_ptr<marrowvane_core::account::Account> cloud_of(SharedState& s) {
  return s.account ? s.account->cloud() : nullptr;
}

// Every upload carries the app version, os_text and the user's words; the final field is always
// false here.
uploads::Origin origin(std::string words) {
  return uploads::Origin{std::string(kAppVersion), os_text(), std::move(words), false};
}

// Whether the task running this was aborted.
marrowvane_core::async::Task<bool> stopped() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Lets the upload go when the task that waits on it ends, however it ends.
struct AbortOnExit {
  marrowvane_core::async::TaskHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace

// Chosen at compile time from the target's predefined macros; any target other than these two
// reports unknown.
std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// The OS part is fixed to Os::Linux, whatever s.os holds; the architecture follows in parentheses,
// for example "... (aarch64)".
std::string os_text() {
  return fmt::format("{} ({})", marrowvane_core::device::os_name(marrowvane_core::device::Os::Linux), arch());
}

void keep_command_line(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mutex);
  g_args = std::move(args);
}

// The engine's known computers and the command line are copied under their locks first, so the
// long JSON build below holds neither lock. Keys are set in alphabetical order.
json::Value report_facts(SharedState& s, const ipc::Status& st, const marrowvane_core::config::Config& config) {
  marrowvane_core::device::DeviceInfo own = *s.local_info->read();
  std::map<std::string, marrowvane_core::device::DeviceInfo> known;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      for (const auto& [id, info] : (*engine)->known) known.emplace(id, info);
  }
  bool signed_in = s.account && s.account->signed_in();
  std::vector<std::string> args;
  {
    std::lock_guard lock(g_args_mutex);
    args = g_args;
  }
  // Matches whole arguments only, so a form such as --serve=1 does not count.
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };

  json::Value doc = json::Value::object();
  doc.set("arch", json::Value(arch()));
  doc.set("bluetooth", st.bluetooth ? as_value(*st.bluetooth) : json::Value());
  doc.set("capture", as_value(st.screen_capture));
  json::Value computers = json::Value::array();
  // There is one entry per computer paired in the config, connected or not. link is null when no
  // connection is listed, and platform and version are null when the engine does not know the
  // computer.
  for (const auto& [id, paired] : config.paired) {
    json::Value c = json::Value::object();
    c.set("key", json::Value(marrowvane_core::identity::short_(id)));
    if (auto link = st.connected.find(id); link != st.connected.end()) {
      json::Value l = json::Value::object();
      l.set("direct", optional_bool(link->second.direct));
      l.set("rtt_ms", link->second.rtt_ms ? json::Value(uint64_t{*link->second.rtt_ms}) : json::Value());
      c.set("link", std::move(l));
    } else {
      c.set("link", json::Value());
    }
    c.set("name", json::Value(paired.name));
    auto info = known.find(id);
    c.set("platform", info != known.end() ? json::Value(marrowvane_core::device::os_name(info->second.os)) : json::Value());
    // A pairing that came through the account reads "account"; any other reads "paired here".
    c.set("trust", json::Value(paired.via_account ? "account" : "paired here"));
    c.set("version", info != known.end() ? json::Value(info->second.app_version) : json::Value());
    computers.push(std::move(c));
  }
  doc.set("computers", std::move(computers));
  doc.set("decode", as_value(st.screen_decode));
  // The restart flag can only be true when an update is pending; with no pending update both
  // fields are false.
  doc.set("display_driver_behind", json::Value(st.driver_update.has_value()));
  doc.set("display_driver_restart", json::Value(st.driver_update && st.driver_update->restart));
  doc.set("elevated", s.elevation ? json::Value(*s.elevation) : json::Value());
  doc.set("extend", as_value(st.screen_extend));
  doc.set("lock_screen", as_value(st.lock_screen));
  json::Value monitors = json::Value::array();
  for (const auto& m : own.monitors) {
    json::Value o = json::Value::object();
    o.set("primary", json::Value(m.primary));
    o.set("scale", json::Value(static_cast<double>(m.scale)));
    json::Value size = json::Value::array();
    size.push(json::Value(int64_t{m.rect.w}));
    size.push(json::Value(int64_t{m.rect.h}));
    o.set("size", std::move(size));
    monitors.push(std::move(o));
  }
  doc.set("monitors", std::move(monitors));
  doc.set("os", json::Value(marrowvane_core::device::os_name(s.os)));
  doc.set("permissions_ok", json::Value(st.permissions_ok));
  doc.set("port", st.endpoint ? json::Value(uint64_t{st.endpoint->second}) : json::Value());
  doc.set("protocol", json::Value(uint64_t{marrowvane_core::protocol::kProtocolVersion}));
  json::Value proxy = json::Value::object();
  proxy.set("port", json::Value(uint64_t{config.proxy_port}));
  proxy.set("set_system_proxy", json::Value(config.set_system_proxy));
  proxy.set("share_internet", json::Value(config.share_internet));
  doc.set("proxy", std::move(proxy));
  json::Value relay = json::Value::object();
  relay.set("connected", st.relay ? json::Value(st.relay->second) : json::Value());
  relay.set("custom", json::Value(!config.relay_url.empty()));
  doc.set("relay", std::move(relay));
  // The renderer value is copied out under its lock, and the lock is released at the end of that
  // statement.
  auto renderer = *s.feed.renderer.lock();
  doc.set("renderer", renderer ? json::Value(*renderer) : json::Value());
  if (st.routing) {
    json::Value r = json::Value::object();
    r.set("error", optional_text(st.routing->error));
    r.set("via", json::Value(marrowvane_core::identity::short_(st.routing->via)));
    doc.set("routing", std::move(r));
  } else {
    doc.set("routing", json::Value());
  }
  doc.set("routing_for", json::Value(uint64_t{st.routing_for.size()}));
  doc.set("signed_in", json::Value(signed_in));
  // --serve wins over --headless, and with neither flag the app is described as started as a
  // window.
  doc.set("started_as", json::Value(has("--serve") ? "serve" : has("--headless") ? "headless" : "window"));
  doc.set("system", system_facts(s.platform->system_facts()));
  doc.set("version", json::Value(kAppVersion));
  return doc;
}

// Takes a whole status snapshot and a copy of the config first, so the report is built from one
// consistent moment rather than from values that change while it is written.
marrowvane_core::Result<std::string> report_text(SharedState& s, const std::string& words,
                                                 const std::optional<std::string>& about,
                                                 const std::optional<std::string>& reply_to, uint64_t now_ms) {
  ipc::Status st = status_snapshot(s);
  marrowvane_core::config::Config config = *s.config.lock();
  report::Contents c;
  c.words = words;
  // Every error the status currently carries goes into wrong_now, in a fixed order: network,
  // capture, action, watcher, then routing.
  if (st.net_error) c.wrong_now.push_back(*st.net_error);
  if (st.capture_error) c.wrong_now.push_back(*st.capture_error);
  if (st.action_error) c.wrong_now.push_back(st.action_error->text);
  if (st.watch_error) c.wrong_now.push_back(*st.watch_error);
  if (st.routing && st.routing->error) c.wrong_now.push_back(*st.routing->error);
  {
    // With no engine yet, recent and known stay empty, so clipboard entries are then told apart
    // against nobody.
    auto engine = s.pointer.engine.lock();
    if (*engine) {
      c.recent = (*engine)->recent_past(now_ms);
      // This computer is listed first among the known ones, so clipboard entries can also be
      // distinguished from it.
      c.known.emplace_back((*engine)->local.id, (*engine)->local.name);
      for (const auto& [id, info] : (*engine)->known) c.known.emplace_back(id, info.name);
    }
  }
  if (about) c.about = peer_name(s, *about);
  c.reply_to = reply_to;
  c.heading.push_back(fmt::format("Marrowvane {} (protocol {}) on {} {}", kAppVersion,
                                  marrowvane_core::protocol::kProtocolVersion,
                                  marrowvane_core::device::os_name(s.os), arch()));
  c.heading.push_back(
      fmt::format("This computer: {} ({})", config.device_name, marrowvane_core::identity::short_(config.device_id)));
  c.environment = report_facts(s, st, config);
  c.link_tests = link_tests_document(st);
  c.clipboard = clipboard_document(st, c.known);
  c.detailed_log = logging::DETAILED_THIS_RUN.load();
  c.history = st.connection_history.ptr();
  // The config and cache folders are handed to the archive builder along with the contents.
  return report::build(c, marrowvane_core::config::Config::dir(), marrowvane_core::config::Config::cache_dir(), now_ms);
}

// Empties the report_task slot under its lock and then publishes. It is called from inside the
// sending task too, and it does not call abort on the handle it takes out.
void set_report_outcome(SharedState& s, ipc::ReportOutcome o) {
  std::optional<marrowvane_core::async::TaskHandle> held;
  {
    auto slot = s.report_task.lock();
    held = std::exchange(*slot, std::nullopt);
  }
  set_outcome_only(s, std::move(o));
}

// Marks the report as Writing and bumps report_seq before the blocking job starts, so the change
// is visible at once; write_report sets the final outcome later.
void save_report(SharedState& s, std::string words, std::optional<std::string> about,
                 std::optional<std::string> reply_to, bool reveal) {
  {
    auto st = s.feed.status.lock();
    st->report = outcome(ipc::ReportOutcome::Kind::Writing);
    st->report_seq += 1;
  }
  publish(s);
  // Writing the archive and showing it in the file manager block: a job of the blocking pool.
  marrowvane_core::async::run_blocking([state = s.shared_from_this(), words = std::move(words), about = std::move(about),
                                        reply_to = std::move(reply_to), reveal]() mutable {
    write_report(std::move(state), std::move(words), std::move(about), std::move(reply_to), reveal);
  });
}

void write_report(std::shared_ptr<SharedState> s, std::string words, std::optional<std::string> about,
                  std::optional<std::string> reply_to, bool reveal) {
  uint64_t now_ms = marrowvane_core::clock::wall_ms();
  // An immediately invoked lambda folds the three ways to fail into one Result: report_text
  // failing, no received folder to save in, or report::save failing.
  auto saved = [&]() -> marrowvane_core::Result<std::filesystem::path> {
    auto bytes = report_text(*s, words, about, reply_to, now_ms);
    if (!bytes) return marrowvane_core::fail(bytes.error());
    auto folder = marrowvane_core::config::Config::received_dir();
    if (!folder) return marrowvane_core::fail("there is no Downloads folder to save it in");
    return report::save(*bytes, *folder, now_ms);
  }();
  if (saved) {
    log::info(kTarget, "a report was saved");
    // A failure to show the file in the file manager is only logged; the outcome is still Saved
    // with the path.
    if (reveal) {
      if (auto shown = s->platform->reveal_file(*saved); !shown)
        log::warn(kTarget, "could not show the report: {}", shown.error());
    }
    ipc::ReportOutcome o = outcome(ipc::ReportOutcome::Kind::Saved);
    o.path = *saved;
    set_outcome_only(*s, std::move(o));
  } else {
    log::warn(kTarget, "could not save a report: {:#}", saved.error());
    // The whole error chain becomes the outcome text, not just its outermost message.
    set_outcome_only(*s, outcome(ipc::ReportOutcome::Kind::Failed, saved.error().chain()));
  }
}

void send_report(SharedState& s, std::string words, std::optional<std::string> about,
                 std::optional<std::string> reply_to) {
  {
    auto st = s.feed.status.lock();
    st->report = outcome(ipc::ReportOutcome::Kind::Sending);
    st->report_seq += 1;
  }
  publish(s);
  // With no executor the Sending mark set above is replaced at once by a NotSent outcome.
  auto ex = runtime_of(s);
  if (!ex) {
    set_report_outcome(s, outcome(ipc::ReportOutcome::Kind::NotSent, "Marrowvane is still starting. Try again in a moment."));
    return;
  }
  // The older upload's handle is taken out under the lock and aborted after the lock is released.
  std::optional<marrowvane_core::async::TaskHandle> older;
  {
    auto slot = s.report_task.lock();
    older = std::exchange(*slot, std::nullopt);
  }
  if (older) older->abort();
  auto handle = marrowvane_core::async::spawn(
      *ex, send_report_task(s.weak_from_this(), std::move(words), std::move(about), std::move(reply_to)));
  // The slot's previous contents are moved out under the lock and destroyed only after the lock is
  // released, when the function returns.
  std::optional<marrowvane_core::async::TaskHandle> replaced;
  {
    auto slot = s.report_task.lock();
    replaced = std::exchange(*slot, handle);
  }
}

// With nothing in flight this does nothing at all. Otherwise it aborts the upload and turns a
// Sending outcome into Stopped, leaving any other outcome as it is.
void stop_report(SharedState& s) {
  std::optional<marrowvane_core::async::TaskHandle> held;
  {
    auto slot = s.report_task.lock();
    held = std::exchange(*slot, std::nullopt);
  }
  if (!held) return;
  held->abort();
  {
    auto st = s.feed.status.lock();
    if (st->report && st->report->kind == ipc::ReportOutcome::Kind::Sending)
      st->report = outcome(ipc::ReportOutcome::Kind::Stopped);
  }
  log::info(kTarget, "sending a report was stopped");
  publish(s);
}

// Needs both a cache folder and the runtime executor. crashes_sending lets only one send run at a
// time: it is set here under the status lock and cleared by send_crashes_task when that task
// finishes.
void send_crashes(SharedState& s) {
  auto cache = marrowvane_core::config::Config::cache_dir();
  if (!cache) return;
  auto ex = runtime_of(s);
  if (!ex) return;
  {
    auto st = s.feed.status.lock();
    if (st->crashes_sending) return;
    st->crashes_sending = true;
  }
  publish(s);
  marrowvane_core::async::spawn(*ex, send_crashes_task(s.weak_from_this(), *cache));
}

void discard_crashes(SharedState& s) {
  // Deletes the waiting records through crash::clear and then sets the shown count to zero.
  if (auto cache = marrowvane_core::config::Config::cache_dir()) crash::clear(*cache);
  log::info(kTarget, "the waiting crashes were let go unsent");
  s.feed.status.lock()->crashes_waiting = 0;
  publish(s);
}

// Counts the records that earlier runs left in the cache; with none, nothing is published. Sending
// starts only when the config's crash_reports is on; otherwise the records wait for send_crashes
// or discard_crashes.
void note_waiting_crashes(SharedState& s) {
  auto cache = marrowvane_core::config::Config::cache_dir();
  if (!cache) return;
  size_t count = crash::pending(*cache).size();
  if (count == 0) return;
  log::info(kTarget, "{} crash(es) from an earlier run are waiting", count);
  s.feed.status.lock()->crashes_waiting = count;
  publish(s);
  // The setting is copied into a local so the config lock is released before send_crashes runs.
  bool send = s.config.lock()->crash_reports;
  if (send) send_crashes(s);
}

// Holds only a weak pointer to the state; whenever a lock on it fails, the task ends without
// publishing anything.
marrowvane_core::async::Task<void> send_report_task(std::weak_ptr<SharedState> weak, std::string words,
                                                    std::optional<std::string> about,
                                                    std::optional<std::string> reply_to) {
  uploads::Origin from = origin(words);
  uint64_t now_ms = marrowvane_core::clock::wall_ms();
  auto writing = marrowvane_core::async::blocking(
      [weak, words, about, reply_to, now_ms]() -> std::optional<marrowvane_core::Result<std::string>> {
        auto s = weak.lock();
        if (!s) return std::nullopt;
        return report_text(*s, words, about, reply_to, now_ms);
      });
  auto written = co_await std::move(writing);
  auto s = weak.lock();
  if (!s) co_return;
  if (!written) {
    set_report_outcome(*s, outcome(ipc::ReportOutcome::Kind::NotSent, "It could not be written: the job did not finish."));
    co_return;
  }
  if (!*written) {
    log::warn(kTarget, "could not write a report to send: {:#}", written->error());
    set_report_outcome(*s, outcome(ipc::ReportOutcome::Kind::NotSent,
                                   fmt::format("It could not be written: {}.", written->error().chain())));
    co_return;
  }
  auto progress = std::make_shared<uploads::Progress>();
  auto result = std::make_shared<std::optional<uploads::Upshot>>();
  // The account pointer is taken and the strong reference is dropped before uploading, so a long
  // upload does not keep the state alive.
  auto cloud = cloud_of(*s);
  s.reset();
  auto ex = co_await asio::this_coro::executor;
  // A captureless coroutine lambda that takes everything by value, so its own frame owns all it
  // uses; progress and result are shared with the polling loop below.
  auto upload = [](std::shared_ptr<marrowvane_core::account::Account> cloud, std::string archive, uploads::Origin from,
                   std::shared_ptr<uploads::Progress> progress,
                   std::shared_ptr<std::optional<uploads::Upshot>> result) -> marrowvane_core::async::Task<void> {
    auto sent = uploads::send_report(std::move(cloud), std::move(archive), std::move(from), std::move(progress));
    *result = co_await std::move(sent);
  }(cloud, std::move(**written), from, progress, result);
  AbortOnExit running{marrowvane_core::async::spawn(ex, std::move(upload))};
  // Each round republishes Sending with the sent and total counts, then waits up to 250 ms on the
  // upload's join. A join that finishes with a true value ends the loop; a timeout starts another
  // round.
  for (;;) {
    // A stopped upload sets nothing: its next wait would end it, but a tick must not come first.
    if (co_await stopped()) co_return;
    {
      auto held = weak.lock();
      if (!held) co_return;
      ipc::ReportOutcome o = outcome(ipc::ReportOutcome::Kind::Sending);
      o.sent = progress->sent;
      o.total = progress->total;
      bool moved = false;
      {
        auto st = held->feed.status.lock();
        // Publishes only when the counts differ from what the status already holds, so an upload
        // that has stalled sends no repeated changes.
        if (!st->report || !(*st->report == o)) {
          st->report = o;
          moved = true;
        }
      }
      if (moved) publish(*held);
    }
    auto waiting = marrowvane_core::async::timeout_at(
        marrowvane_core::clock::current().now() + std::chrono::milliseconds(250), running.handle.join());
    auto joined = co_await std::move(waiting);
    if (joined && *joined) break;
  }
  // Checked again after the loop: if a stop arrived during the last wait, the status is left to
  // stop_report.
  if (co_await stopped()) co_return;
  auto held = weak.lock();
  // An empty result means the upload ended without setting one, and nothing is published in that
  // case.
  if (!held || !*result) co_return;
  if (auto* receipt = std::get_if<uploads::Receipt>(&**result)) {
    log::info(kTarget, "a report was sent, as {}", receipt->short_);
    set_report_outcome(*held, outcome(ipc::ReportOutcome::Kind::Sent, receipt->short_));
  } else {
    const auto& failure = std::get<uploads::Failure>(**result);
    log::warn(kTarget, "could not send a report: {}", failure.readable());
    set_report_outcome(*held, outcome(ipc::ReportOutcome::Kind::NotSent, uploads::why(failure)));
  }
}

// Reads the pending records on the blocking pool, zips all of them into one archive and uploads it
// with the records' own words as the message.
marrowvane_core::async::Task<void> send_crashes_task(std::weak_ptr<SharedState> weak, std::filesystem::path cache) {
  auto reading = marrowvane_core::async::blocking([cache] { return crash::pending(cache); });
  auto waiting = co_await std::move(reading);
  std::optional<std::string> sent_as;
  if (!waiting.empty()) {
    std::vector<crash::Crash> records;
    for (const auto& [path, record] : waiting) records.push_back(record);
    auto archive = crash::zip(records, marrowvane_core::clock::wall_ms());
    if (!archive) {
      log::warn(kTarget, "could not put the crashes in a zip: {:#}", archive.error());
    } else {
      std::shared_ptr<marrowvane_core::account::Account> cloud;
      // The account is taken only if the state is still alive; if the state is gone, the upload
      // still goes ahead with a null account.
      if (auto s = weak.lock()) cloud = cloud_of(*s);
      auto sending = uploads::send_report(cloud, std::move(*archive), origin(crash::words(records)),
                                          std::make_shared<uploads::Progress>());
      auto upshot = co_await std::move(sending);
      if (auto* receipt = std::get_if<uploads::Receipt>(&upshot)) {
        sent_as = receipt->short_;
        // Exactly the records that went: one written meanwhile stays for the next upload. They
        // are gone before the line says they were sent.
        for (const auto& [path, record] : waiting) {
          std::error_code ec;
          // The error_code overload is used, so a file that is already gone does not throw and the
          // other files are still removed.
          std::filesystem::remove(path, ec);
        }
        log::info(kTarget, "{} crash(es) were sent, as {}", records.size(), receipt->short_);
      } else {
        log::warn(kTarget, "could not send the crashes, kept for the next start: {}",
                  std::get<uploads::Failure>(upshot).readable());
      }
    }
  }
  // The count is read from disk again afterwards, so records kept after a failure or written
  // during the upload are still counted.
  auto recount = marrowvane_core::async::blocking([cache] { return crash::pending(cache).size(); });
  size_t left = co_await std::move(recount);
  auto s = weak.lock();
  if (!s) co_return;
  {
    auto st = s->feed.status.lock();
    // crashes_sending is cleared on every path that still has a state, including an empty list and
    // a zip failure, so send_crashes can start again.
    st->crashes_sending = false;
    st->crashes_waiting = left;
    if (sent_as) st->crashes_sent = sent_as;
  }
  publish(*s);
}

}  // namespace diagnostics
}  // namespace marrowvane::runtime
