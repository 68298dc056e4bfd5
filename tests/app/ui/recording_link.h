// A link to the core that records every request and settings change, for drawing the
// settings page without a core.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/ui/core_link.h"
#include <string>

namespace marrowvane_test {

// Requests are kept in the order they were sent. A chord is handed out only if a test puts one in
// recorded.
struct RecordingLink final : marrowvane::ui::CoreLink {
  // Pages drawn against this link start from the same View that View::start gives a fresh core.
  std::shared_ptr<const marrowvane::ipc::View> current = std::make_shared<marrowvane::ipc::View>(marrowvane::ipc::View::start());
  std::vector<marrowvane::ipc::Request> sent;
  std::optional<marrowvane_core::hotkeys::Chord> recorded;

  std::shared_ptr<const marrowvane::ipc::View> view() const override { return current; }
  void send(marrowvane::ipc::Request r) override { sent.push_back(std::move(r)); }
  // The edit goes onto a copy of the View, and current is then pointed at that copy, so a View
  // fetched earlier keeps its old config. The SetConfig request carries the config from before and
  // after the change.
  void change_config(const std::function<void(marrowvane_core::config::Config&)>& change) override {
    marrowvane_core::config::Config base = current->config, edited = base;
    change(edited);
    auto copy = std::make_shared<marrowvane::ipc::View>(*current);
    copy->config = edited;
    current = copy;
    sent.push_back(marrowvane::ipc::Request{marrowvane::ipc::Request::SetConfig{base, edited}});
  }
  // Cancelling is recorded as a request and also drops any chord waiting to be taken.
  void cancel_recording() override {
    sent.push_back(marrowvane::ipc::Request{marrowvane::ipc::Request::CancelRecording{}});
    recorded.reset();
  }
  // Each chord can be taken only once, because the slot is left empty afterwards.
  std::optional<marrowvane_core::hotkeys::Chord> take_recorded() override { return std::exchange(recorded, std::nullopt); }
  void clear_recorded() override { recorded.reset(); }
  void force_refresh() override {}
};

// A full desk: 20 computers, 50 hotkeys, 100 clipboard entries, 20 forwards and open ports,
// blocked keys and an update on offer, so every section has rows to draw.
inline marrowvane::ipc::View busy_view() {
  namespace mc = marrowvane_core;
  using namespace marrowvane;
  ipc::View v = ipc::View::start();
  auto& c = v.config;
  c.device_name = "This desk";
  c.labs = true;
  c.share_internet = true;
  c.dead_corners = 5;
  c.terminal_apps = {"org.example.Term", "com.example.shell"};
  v.status.last_front_app = "org.example.Editor";
  // Even-numbered computers are also peers, so half are connected. Every fourth shares internet
  // and every fifth is extending. A forward's host is localhost only when i is a multiple of 3,
  // and its last flag is false only when i % 4 == 1.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    mc::device::DeviceInfo d;
    d.id = id;
    d.name = "Computer " + std::to_string(i);
    d.monitors.resize(1);
    d.shares_internet = i % 4 == 0;
    d.extending = i % 5 == 0;
    v.engine.known[id] = d;
    if (i % 2 == 0) v.engine.peers[id] = d;
    c.paired[id] = {};
    c.forwards.push_back({static_cast<uint16_t>(10000 + i), id, i % 3 ? "db.internal" : "localhost",
                          static_cast<uint16_t>(5432 + i), i % 4 != 1});
    c.open_ports.insert(static_cast<uint16_t>(3000 + i));
  }
  for (int i = 0; i < 50; ++i) {
    mc::hotkeys::Hotkey h;
    h.chord.control = true;
    h.chord.alt = i % 2 == 0;
    h.chord.shift = i % 3 == 0;
    // The key cycles through F1 and the eleven key codes after it, for example i = 13 gives F1 +
    // 1.
    h.chord.key = static_cast<mc::keys::KeyCode>(static_cast<int>(mc::keys::KeyCode::F1) + i % 12);
    // Odd hotkeys go to peer i % 20 and even ones lock, so hotkey 21 goes to peer-1.
    h.action = i % 2 ? mc::hotkeys::Action::go_to("peer-" + std::to_string(i % 20))
                     : mc::hotkeys::Action::simple(mc::hotkeys::Action::Kind::Lock);
    c.hotkeys.push_back(h);
  }
  // Entry ids start at 1 and the timestamps are one second apart. Entries alternate between out
  // (even i) and in (odd i), and the state kind cycles through the first three enum values.
  for (uint64_t i = 0; i < 100; ++i) {
    ipc::ClipEntry e;
    e.id = i + 1;
    e.when_ms = 1'700'000'000'000 + i * 1000;
    e.direction = i % 2 ? ipc::ClipDirection::in : ipc::ClipDirection::out;
    e.peer_name = "Computer " + std::to_string(i % 20);
    e.what = "Text, " + std::to_string(40 + i) + " characters";
    e.can_copy = i % 3 == 0;
    e.state.kind = static_cast<ipc::TransferState::Kind>(i % 3);
    v.status.clip_history.push_back(e);
  }
  v.blocked = {"blocked-key-one", "blocked-key-two"};
  v.status.update.kind = ipc::State::Kind::Found;
  v.status.update.available.version = "9.9.9";
  v.status.endpoint = std::pair<std::string, uint16_t>("0123456789abcdef0123", 41641);
  return v;
}

}  // namespace marrowvane_test
