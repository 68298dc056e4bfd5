/*
 * Builds a sample Status and View with nearly every field filled, scaled by Size's computers,
 * clip_rows and notes counts. Every value is derived from the loop index and fixed timestamps, so
 * repeated calls give equal results. Peers are named by peer_id(i), which links entries across
 * maps: busy_view reuses the same ids, so its rows and engine data agree with the status that
 * busy_status built. busy_history supplies the connection history with one session per computer.
 */
#include "app/ipc/sample.h"

#include <fmt/format.h>

namespace marrowvane::ipc::sample {

namespace {

namespace history = mc::history;

// Two runs, the first ended by an update and the second still open, then one session per computer.
Shared<history::Log> busy_history(size_t computers) {
  history::Log log;
  log.runs = {{1'700'000'000'000, "0.1.12", 1'700'000'900'000, history::RunEnd::update},
              {1'700'001'000'000, "0.1.13", std::nullopt, std::nullopt}};
  for (size_t i = 0; i < computers; ++i) {
    history::Session s;
    s.peer = peer_id(i);
    s.name = fmt::format("Desk {}", i);
    s.os = "Linux";
    s.app = "0.1.13";
    // Sessions start 1000 apart, e.g. i = 3 starts 3000 after the base.
    s.started = 1'700'001'000'000 + i * 1000;
    // Odd computers have sessions that ended 60'000 after starting, closed by the other side; even
    // ones stay open.
    if (i % 2) {
      s.ended = s.started + 60'000;
      s.ended_as = history::Ending::TheyClosed;
      s.reason = "closed by peer";
    }
    // Every session gets the same path and the same three uses.
    s.path = {history::PathKind::direct,    history::PathKind::relay, true, std::string("relay.example.net"), 2,
              std::array<uint32_t, 2>{3, 9}};
    s.used = {history::Use{history::Kind::pointer_out, 120},
              history::Use{history::Kind::watch_in, 30, std::string("h264"), std::array<uint32_t, 2>{1920, 1080}},
              history::Use{history::Kind::files, 0, std::nullopt, std::nullopt, 3, 1, 0, 1 << 20, 4096}};
    log.sessions.push_back(std::move(s));
  }
  return Shared<history::Log>(std::make_shared<const history::Log>(std::move(log)));
}

}  // namespace

// The index is zero-padded to two digits ahead of a fixed tail: 7 gives "k07…", and an index of
// 100 or more gives a longer id.
std::string peer_id(size_t i) { return fmt::format("k{:02}f3q7zv1m5r8c2x4b6n9p0w7e5t3y1u8i6o4a2s0d9g7h5j3l1", i); }

Status busy_status(const Size& size) {
  Status s = Status::default_();
  // A fixed now, so every timestamp below is a constant offset from it and the output repeats
  // exactly.
  const uint64_t now = 1'700'002'000'000;
  s.endpoint = {{peer_id(99), 41641}};
  s.relay = {{std::string("https://relay.example.net/"), true}};
  for (size_t i = 0; i < size.computers; ++i) {
    auto id = peer_id(i);
    // The name carries non-ASCII punctuation as well as quotes.
    auto name = fmt::format("Desk {} — “studio”", i);
    mc::discovery::Discovered d;
    d.id = id;
    d.name = name;
    d.addr = *mc::net::SocketAddr::parse(fmt::format("192.168.1.{}:41641", 10 + i));
    // Every computer whose index is a multiple of three gets an empty app version.
    d.app_version = i % 3 ? "0.1.13" : "";
    s.discovered[id] = {d, now - i};
    // Even computers are connected, odd multiples of three have failed to authenticate, and the
    // rest asked to pair. Tracing: 0 is connected directly, 1 asks and is confirming, 2 is
    // connected through the relay, 3 failed, and 7 asks but is not confirming.
    if (i % 2 == 0) {
      mc::rows::Link link;
      // Round trip grows as 3 + i; only multiples of four are direct, and the others use the
      // public relay.
      link.rtt_ms = static_cast<uint32_t>(3 + i);
      link.direct = i % 4 == 0;
      if (!*link.direct) link.public_relay = true;
      s.connected[id] = link;
      s.paths[id] =
          mc::protocol::Paths{std::string("relay.example.net"),
                              {{peer_id(99), true, 4}, {peer_id((i + 1) % size.computers), false, std::nullopt}},
                              std::nullopt,
                              std::nullopt,
                              i == 0 ? std::optional<std::string>(peer_id(99)) : std::nullopt,
                              {peer_id(99)},
                              std::nullopt};
    } else if (i % 3 == 0) {
      s.auth_failures[id] = {name, {"it is not paired with this computer", i % 2 == 1}, now - 100};
    } else {
      // Only askers whose index is a multiple of five, such as 5, carry peer_id(0) in the third
      // field.
      s.pair_requests[id] = {mc::net::Asker{name, "Windows", i % 5 ? std::nullopt : std::optional(peer_id(0))},
                             now - 200};
      if (i % 4 == 1) s.confirming[id] = {mc::net::Asker{name, {}, std::nullopt}, now - 50};
    }
    // Every computer, whichever branch it took above, also gets the entries from here to the end
    // of the loop.
    s.account_versions[id] = "0.1.13";
    s.ringing[id] = now + 30'000;
    s.extend_invites[id] = now - 10;
    s.input_asks[id] =
        InputAsk{now - 5, i % 2 ? std::optional<std::string>("That phone is not connected.") : std::nullopt};
    s.secure_input_peers[id] = "Terminal";
    s.desk_peers[id] = i % 2 ? Showing::lock_screen : Showing::prompt;
    s.routing_for[id] = i;
    // Visits spread over ports 8000 to 8003 by i % 4, each counting i + 1.
    s.visits[static_cast<uint16_t>(8000 + i % 4)][id] = i + 1;
    mc::probe::LinkTest t;
    t.stage = i % 2 ? mc::probe::Stage::done : mc::probe::Stage::download;
    t.started_ms = now - 3000;
    t.direct = true;
    t.via = "192.168.1.20:41641";
    t.latency = mc::probe::Latency{1.5, 2.25, 7.0, 0.5, 20};
    t.download = mc::probe::Rate{812'345'678.5, 101'543'209, 1000};
    t.loss = 0.0125;
    s.link_tests[id] = t;
  }
  s.capture_running = true;
  s.permissions_ok = true;
  s.relay_setting = "default";
  s.clipboard = "Clipboard sent to Desk 2";
  s.clipboard_paused_until = now + 600'000;
  // Needs size.computers above zero whenever there are clip rows, because the peer is chosen by i
  // % size.computers. Times rise towards now: with 5 rows, row 0 is at now - 5000 and row 4 at now
  // - 1000.
  for (size_t i = 0; i < size.clip_rows; ++i) {
    ClipEntry e;
    e.id = i + 1;
    e.when_ms = now - (size.clip_rows - i) * 1000;
    e.direction = i % 2 ? ClipDirection::in : ClipDirection::out;
    e.peer = peer_id(i % size.computers);
    e.peer_name = fmt::format("Desk {}", i % size.computers);
    e.what = i % 3 ? "Text" : fmt::format("holiday-{}.png", i);
    // The quote and the tab must be escaped in any JSON form of this detail.
    e.detail = fmt::format("{} characters, \"quoted\" and\ttabbed", i * 17);
    // The state cycles through five kinds by i % 5, so five rows cover every kind once.
    switch (i % 5) {
      case 0:
        e.state = {TransferState::Kind::offered, {}};
        break;
      case 1:
        e.state = {TransferState::Kind::moving, {}};
        break;
      case 2:
        e.state = {TransferState::Kind::done, {}};
        break;
      case 3:
        e.state = TransferState::failed("the other computer went away");
        break;
      default:
        e.state = TransferState::skipped("clipboard sharing is paused there");
        break;
    }
    e.can_copy = i % 2 == 0;
    s.clip_history.push_back(std::move(e));
  }
  s.sends_in_flight = 3;
  s.unsaved =
      Unsaved{"/home/user/Downloads/Marrowvane", "2 files from Desk 1 arrived but could not be saved.", now - 50};
  s.routes_dropped =
      "Desk 3 is no longer one of your computers, so the forwards through it (port 8080) are switched off.";
  s.removing = {peer_id(7), peer_id(3)};
  s.action_error = ActionError{ActionError::Kind::invite, "Still working out how this computer is reached."};

  s.screen_capture = Capture::ready();
  s.mirroring = {{peer_id(0), 0, {1920, 1080, 30, 100}}, {peer_id(2), 1, {2560, 1440, 60, 250}}};
  // Marks the second mirroring entry, peer 2 on screen 1, as relayed.
  s.mirroring_relayed = {{peer_id(2), 1}};
  s.curtain = {"Desk 0"};
  s.screen_decode = Readiness::ready();
  s.screen_extend = Readiness::unsupported("Virtual screens need the display driver.");
  s.driver_update = DriverOffer{std::nullopt, "1.2.3.4", true};
  s.lock_screen = mc::lock_screen::LockScreen::on(true);
  s.extended = {{peer_id(4), 2}, {peer_id(6), std::nullopt}};
  s.plugged_phones = {{"R58M123ABC", "Pixel 8"}};
  s.cable_failed = CableFailure{"Pixel 8", "The phone did not answer on the cable."};
  s.cables_running = true;
  Watching w;
  w.peer = peer_id(0);
  w.monitor = 1;
  w.plan = MirrorPlan{1920, 1080, 30, 100};
  w.dropped = 12;
  w.pointer = mc::protocol::Point{0.25, 1079.5};
  w.source = SourceTiming{4, std::nullopt, 8000, 30};
  w.decode = Incoming{7, 1920, 1080, "h264"};
  w.relayed = true;
  w.blackout = true;
  w.blackout_note = "Screens are dark while you work.";
  s.watching = w;
  s.driver = peer_id(8);
  s.watch_error = "That computer stopped sending its screen.";
  s.driver_asked = peer_id(8);
  s.driver_asks = 4;

  s.bluetooth = BluetoothState{BluetoothState::Kind::Unavailable, "Bluetooth is switched off."};
  s.desk_note = "Desk 1 typed at this computer's lock screen.";
  s.last_front_app = "org.gnome.Terminal";
  s.rung_by = "Desk 2";
  // Notes come from three senders, peer_id(10) to peer_id(12), a minute apart. Even notes set the
  // flag, and notes at multiples of four, such as 0 and 4, have no icon.
  for (size_t i = 0; i < size.notes; ++i) {
    Note n{peer_id(10 + i % 3),
           "Pixel 8",
           fmt::format("note-{}", i),
           "Messages",
           fmt::format("Message {}", i),
           "See you at 6 — bring the \"blue\" folder.",
           now - i * 60'000,
           i % 2 == 0,
           i % 4 ? std::optional<std::string>(fmt::format("icon-{}", i % 4)) : std::nullopt};
    s.notes.push_back(std::move(n));
  }
  s.waking[peer_id(1)] = now - 1000;
  s.asked_to_update[peer_id(3)] = now - 2000;
  s.update_asks = 2;
  s.update_asked_by = "Desk 3";
  s.update.kind = State::Kind::Ready;
  s.update.available = {
      "0.1.14", "Faster screens.", {"https://example.net/marrowvane-0.1.14.tar.gz", "ab12", 31'415'926}};
  s.update.file = "/home/user/.cache/marrowvane/marrowvane-0.1.14.tar.gz";

  s.routing = Routing{peer_id(0),
                      1080,
                      std::nullopt,
                      {2, 17, 1 << 20, 3 << 20, std::string("connection reset")},
                      SystemProxy{SystemProxy::Kind::Failed, "gsettings: not found"}};
  // One forward in each of the three kinds: listening, waiting and failed with its reason.
  s.forwards = {{8080, ForwardState{ForwardState::Kind::Listening, {1, 4, 4096, 8192, std::nullopt}, {}}},
                {2222, ForwardState{ForwardState::Kind::Waiting, {}, {}}},
                {5432, ForwardState{ForwardState::Kind::Failed, {}, "Port 5432 could not be listened on: in use"}}};
  // Built with the same computer count, so its sessions name the same peers as the rows.
  s.connection_history = busy_history(size.computers);
  s.report = ReportOutcome{ReportOutcome::Kind::Sending, {}, {}, 1 << 16, 1 << 20};
  s.report_seq = 5;
  s.crashes_waiting = 1;
  s.crashes_sent = "crash-2026-12-13";
  s.crashes_sending = true;
  return s;
}

// Starts from View::start and then overlays busy_status and one device row per computer, matching
// the ids used there.
View busy_view(const Size& size) {
  View v = View::start();
  v.status = busy_status(size);
  v.config.device_name = "Studio";
  for (size_t i = 0; i < size.computers; ++i) {
    mc::device::DeviceInfo d;
    d.id = peer_id(i);
    d.name = fmt::format("Desk {}", i);
    d.os = mc::device::Os::Linux;
    d.app_version = "0.1.13";
    mc::device::Monitor m;
    m.name = "DP-1";
    m.rect = {0, 0, 2560, 1440};
    m.primary = true;
    m.size_mm = std::array<uint16_t, 2>{597, 336};
    m.scale = 1.25f;
    d.monitors = {m};
    d.keyboard_languages = {"en-GB"};
    mc::rows::Row r;
    r.id = d.id;
    r.name = d.name;
    r.named = true;
    r.os_label = "Linux";
    r.info = d;
    r.trust = mc::rows::Trust::ByHand;
    r.online = i % 2 == 0;
    // busy_status puts every even index into connected within the same loop bounds, so at() finds
    // the link of each online row.
    if (r.online) r.link = v.status.connected.at(d.id);
    v.rows.push_back(std::move(r));
    v.engine.known[d.id] = d;
    // Only online, even-indexed devices are engine peers, but every device is known and placed.
    if (i % 2 == 0) v.engine.peers[d.id] = d;
    // Placed side by side at x = 2560 * (i + 1), which is the monitor width: i = 0 sits at 2560
    // and i = 1 at 5120.
    v.engine.placed.push_back({d, {static_cast<int32_t>(2560 * (i + 1)), 0}});
  }
  v.blocked = {peer_id(98)};
  v.account = Account{AccountState::SignedIn, "ada@example.net", 4, 1'700'001'500'000, std::nullopt, {}};
  // Same id as the status endpoint and the path peers, so the local computer is peer_id(99)
  // throughout.
  v.engine.local.id = peer_id(99);
  v.engine.local.name = "Studio";
  v.engine.local.os = mc::device::Os::Linux;
  // Remote mode aimed at peer 0, the first connected computer.
  v.engine.mode.kind = mc::engine::Mode::Kind::Remote;
  v.engine.mode.target = peer_id(0);
  v.engine.mode.pos = {3000.5, 700.25};
  v.facts = Facts::here(false, "Input sharing needs access to the X display.");
  v.watch_dragging = true;
  v.cursor = mc::protocol::Point{812.0, 433.5};
  return v;
}

}  // namespace marrowvane::ipc::sample
