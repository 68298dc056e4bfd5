// One core's shared state for scenario tests: the in-memory platform recording its calls, the
// network object with peers played by the test (their sessions are channels the test reads),
// an engine with computer B placed right of this one, and a manual clock.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "app/runtime/history/connection_history.h"
#include "app/runtime/loop.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/async/pool.h"
#include "core/identity.h"
#include "core/log.h"
#include "platform/memory/memory_platform.h"

namespace marrowvane::runtime::testing {

namespace mc = marrowvane_core;
using mc::protocol::Message;

inline mc::device::DeviceInfo computer(std::string id, std::string name) {
  mc::device::DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.os = mc::device::Os::Linux;
  d.app_version = "1.0";
  d.monitors.push_back(mc::device::Monitor{.name = "Display 1", .rect = {0, 0, 1920, 1080}, .primary = true});
  return d;
}

// How many captured log records contain the text.
inline size_t count_of(const mc::log::Capture& logs, std::string_view text) {
  size_t n = 0;
  for (const auto& r : logs.records()) n += r.message.find(text) != std::string::npos;
  return n;
}

// A peer played by the test: what the core sends it arrives on `inbox`.
struct Peer {
  std::string id;
  uint64_t session = 0;
  mc::async::Receiver<marrowvane_net::Outgoing> inbox;
  mc::async::Receiver<marrowvane_net::Blob> bulk;
  mc::async::Receiver<marrowvane_net::VideoFrame> video;

  std::vector<Message> received() {
    std::vector<Message> out;
    while (auto m = inbox.try_recv()) out.push_back(std::move(m->message));
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& m : received()) out.emplace_back(m.name());
    return out;
  }
};

class CoreFixture : public ::testing::Test {
 protected:
  CoreFixture() {
    mc::clock::set_current(&clock);
    folder = std::filesystem::temp_directory_path() /
             ("marrowvane-runtime-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(folder);
    ::setenv("MARROWVANE_CONFIG_DIR", folder.c_str(), 1);

    platform = std::make_shared<marrowvane_platform::MemoryPlatform>();
    s = std::make_shared<SharedState>();
    s->clock = &clock;
    s->platform = platform;
    auto [events_tx, events_rx] = mc::async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
    events = std::move(events_rx);
    auto key = mc::identity::Identity::generate();
    s->net = marrowvane_net::Net::new_(key.public_key(), std::nullopt, events_tx);
    auto [tx, rx] = mc::async::channel<RuntimeCommand>(SIZE_MAX);
    s->commands = tx;
    commands = std::move(rx);
    s->local_info = std::make_shared<marrowvane_net::Shared<mc::device::DeviceInfo>>(computer(s->net->id(), "Here"));
    s->paired = std::make_shared<marrowvane_net::Shared<marrowvane_net::PairedMap>>();
    s->blocked = std::make_shared<marrowvane_net::Shared<marrowvane_net::BlockedSet>>();
    s->open_ports = std::make_shared<marrowvane_net::Shared<std::set<uint16_t>>>();
    s->internet_shared = std::make_shared<std::atomic<bool>>(false);
    s->wake_info_checked_ms = clock.wall_ms();
    s->services.presence.built = clock.now();
    s->net_config = std::make_shared<const marrowvane_net::NetConfig>(marrowvane_net::NetConfig{.secret_key = key,
                                                                                  .device = s->local_info,
                                                                                  .paired = s->paired,
                                                                                  .blocked = s->blocked,
                                                                                  .internet_sharing = s->internet_shared,
                                                                                  .open_ports = s->open_ports});
    auto config = s->config.lock();
    config->device_id = s->net->id();
    config->device_name = "Here";
    config->share_clipboard = false;
    config->layout.positions = {{s->net->id(), {0, 0}}, {"B", {1920, 0}}};
    auto settings = config->engine_settings();
    *s->pointer.engine.lock() = mc::engine::Engine(computer(s->net->id(), "Here"), config->layout, {}, settings, &clock);
  }
  ~CoreFixture() override {
    // A history save or a note still queued would write into the folder after it is gone.
    connection_history::wait_for_saves();
    mc::async::wait_for_blocking_jobs(std::chrono::seconds(30));
    mc::clock::set_current(nullptr);
    ::unsetenv("MARROWVANE_CONFIG_DIR");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // B's session registered with the network and B made known to the engine.
  Peer connect(const std::string& id = "B", const std::string& name = "Bee") {
    Peer p = session(id);
    engine_step(*s, [&](Engine& e, Effects& out) { out = e.on_peer_connected(computer(id, name)); });
    p.received();
    return p;
  }
  // A session the network knows and the engine does not.
  Peer session(const std::string& id) {
    auto [m_tx, m_rx] = mc::async::channel<marrowvane_net::Outgoing>(marrowvane_net::PeerTable::kMessagesQueued);
    auto [b_tx, b_rx] = mc::async::channel<marrowvane_net::Blob>(4);
    auto [v_tx, v_rx] = mc::async::channel<marrowvane_net::VideoFrame>(2);
    auto registered =
        s->net->peers().register_(id, m_tx, b_tx, v_tx, nullptr, mc::async::Watch<bool>(false), false, {}, false);
    return Peer{id, registered.session, std::move(m_rx), std::move(b_rx), std::move(v_rx)};
  }

  std::vector<RuntimeCommand> posted() {
    std::vector<RuntimeCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  mc::clock::ManualClock clock;
  std::filesystem::path folder;
  std::shared_ptr<marrowvane_platform::MemoryPlatform> platform;
  State s;
  mc::async::Receiver<marrowvane_net::NetEvent> events;
  mc::async::Receiver<RuntimeCommand> commands;
};

// The runtime loop running on the test's own task runtime, started by the test.
class LoopFixture : public CoreFixture {
 protected:
  // Starts the loop with this kit; the kit's event receiver is this fixture's.
  void start(std::function<void(StartKit&)> edit_kit = {}) {
    StartKit kit{{mc::identity::Identity::generate()}, std::move(events), false};
    if (edit_kit) edit_kit(kit);
    s->start_kit.lock()->emplace(std::move(kit));
    loop = mc::async::spawn(context.get_executor(), runtime_loop(s, std::move(commands)));
    settle();
  }
  // The loop and the tasks it started end before their task runtime goes: a wait left pending
  // would be woken on a runtime that is gone when the record drops its channels.
  void TearDown() override {
    loop.abort();
    settle();
    ASSERT_TRUE(loop.is_finished());
    // A job the loop handed to the blocking pool (the clipboard watch) keeps the record until it
    // ends; on a loaded machine it may not have run yet.
    for (int i = 0; i < 500 && s.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      settle();
    }
    // The loop's reference is gone: the record is the fixture's alone.
    EXPECT_EQ(s.use_count(), 1);
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      context.restart();
      context.poll();
    }
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    settle();
  }
  asio::io_context context;
  mc::async::TaskHandle loop;
};

}  // namespace marrowvane::runtime::testing
