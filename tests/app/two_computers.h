// Two computers of this program on one machine: each a real process with a configuration folder
// of its own, run in a network namespace of its own joined to the other's by a veth pair, so that
// their local-network discovery and QUIC reach each other and nothing else.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core_handle.h"
#include "app/link/client.h"
#include "app/program.h"
#include "core/config/config.h"
#include "core/identity.h"
#include "platform/memory/memory_platform.h"
#include "platform/video/decoder.h"
#include "support/namespaces.h"

namespace marrowvane_test {

struct Computer {
  std::string name;
  std::string id;
  fs::path config;
  std::string netns;
  // The home whose default per-user folders it uses; empty when MARROWVANE_CONFIG_DIR names
  // `config`.
  fs::path home;
};

class TwoComputers {
 public:
  // `prefix` keeps names apart between tests; `net` is the private /24 network, e.g. "10.79.0".
  TwoComputers(const std::string& prefix, const std::string& net) : namespaces_(prefix, net) {
    dir_ = fs::temp_directory_path() / ("marrowvane-" + prefix + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    a = make("Alpha", "a", namespaces_.a());
    b = make("Bravo", "b", namespaces_.b());
  }
  ~TwoComputers() {
    programs_.clear();
    fs::remove_all(dir_);
  }

  // Why the computers cannot run here; empty when they can.
  std::string why_not() const {
    if (!namespaces_.ok()) return namespaces_.why();
    if (a.id.empty() || b.id.empty()) return "no identity could be made";
    return {};
  }
  const fs::path& dir() const { return dir_; }
  const NamespacePair& network() const { return namespaces_; }

  // Writes the settings each computer starts with: its own name and, when `paired`, the other
  // as paired, with the other's screens right of its own (`width_a` wide at the origin).
  void write_settings(bool paired, int width_a = 0) const {
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (const Computer* c : {&a, &b}) {
      const Computer& other = c == &a ? b : a;
      auto config = marrowvane_core::config::Config::default_();
      config.device_id = c->id;
      config.device_name = c->name;
      config.welcome_done = true;
      if (paired) {
        config.paired[other.id] = marrowvane_core::config::Paired{.name = other.name, .since = now};
        config.layout.updated_at = now;
        config.layout.positions[a.id] = {0, 0};
        config.layout.positions[b.id] = {width_a, 0};
      }
      marrowvane_core::config::write_config(config, c->config, 0);
    }
  }

  // The settings a computer's process saved last.
  static marrowvane_core::config::Config saved(const Computer& c) {
    auto read = marrowvane_core::config::Config::deserialize(slurp(c.config / "config.json"));
    return read ? *read : marrowvane_core::config::Config{};
  }

  // Moves both computers to the default per-user folders of homes of their own, where the
  // settings are sealed and the key kept with the keychain's help.
  void use_default_folders() {
    for (Computer* c : {&a, &b}) {
      c->home = dir_ / (c->name + "-home");
      c->config = c->home / ".config" / "app.Marrowvane.Marrowvane";
      fs::create_directories(c->config);
      auto key = marrowvane_core::identity::load_or_create_file(c->config);
      c->id = key ? key->id() : std::string();
    }
  }

  // Starts a computer's process in its namespace, on the X server `display` (none: in memory),
  // with `env` added to its environment.
  Program& start(const Computer& c, std::vector<std::string> args, const std::string& display = {}, Env env = {}) {
    Place place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = c.netns, .program = program};
    if (!c.home.empty()) {
      place.unset.push_back("MARROWVANE_CONFIG_DIR");
      env.emplace_back("HOME", c.home.string());
      env.emplace_back("XDG_CONFIG_HOME", (c.home / ".config").string());
      env.emplace_back("XDG_CACHE_HOME", (c.home / ".cache").string());
    }
    // Each namespace is a private network: discovery and QUIC may use it.
    if (!display.empty()) {
      env.emplace_back("DISPLAY", display);
      place.unset.push_back("MARROWVANE_NO_CAPTURE");
    }
    programs_.push_back(std::make_unique<Program>(c.config, out_of(c), std::move(args), env, place));
    return *programs_.back();
  }
  fs::path out_of(const Computer& c) const { return dir_ / (c.name + ".out"); }
  // How many sessions with `to` the output of `at` tells of, after its first `from` bytes.
  size_t connections(const Computer& at, const Computer& to, size_t from = 0) const;
  // Both processes' output, for a failure message.
  std::string outputs() const {
    return "--- in " + dir_.string() + "\n--- " + a.name + ":\n" + slurp(out_of(a)) + "--- " + b.name + ":\n" + slurp(out_of(b));
  }

  Computer a, b;
  // The computer whose id sorts lower: of two paired computers, the one that dials.
  const Computer& dialler() const { return a.id < b.id ? a : b; }
  const Computer& other_than(const Computer& c) const { return &c == &a ? b : a; }
  // The program file both run; the build's own when empty (test_copy.h for the test-only knobs).
  std::string program;

  // Pairs two strangers as their people would through the windows: `alpha`'s asks once it sees
  // `b`, `bravo`'s allows, then `alpha`'s allows in turn; true once both are connected.
  bool pair(marrowvane::CoreHandle& alpha, marrowvane::CoreHandle& bravo) const {
    using namespace std::chrono_literals;
    using marrowvane::ipc::AnswerKind;
    using marrowvane::ipc::Request;
    if (!eventually([&] { return alpha.view()->status.discovered.count(b.id) == 1; }, 20s)) return false;
    alpha.send(Request::RequestPairing{b.id});
    if (!eventually([&] { return bravo.view()->status.pair_requests.count(a.id) == 1; }, 20s)) return false;
    bravo.send(Request::AnswerRequest{a.id, AnswerKind::Allow});
    if (!eventually([&] { return alpha.view()->status.pair_requests.count(b.id) == 1; }, 20s)) return false;
    alpha.send(Request::AnswerRequest{b.id, AnswerKind::Allow});
    return eventually(
        [&] { return alpha.view()->status.connected.count(b.id) == 1 && bravo.view()->status.connected.count(a.id) == 1; },
        20s);
  }

  // A window of the test's own on a computer's served core (`--serve`); none when it cannot be
  // had.
  static std::shared_ptr<marrowvane::CoreHandle> window_on(const Computer& c) {
    return window_with(c, std::make_shared<marrowvane_platform::MemoryPlatform>());
  }

  // The same, decoding watched streams with this computer's decoder, so that its frame slot
  // holds the pictures.
  static std::shared_ptr<marrowvane::CoreHandle> decoding_window_on(const Computer& c) {
    auto platform = std::make_shared<marrowvane_platform::MemoryPlatform>();
    platform->script([](auto& f) {
      f.decode_codecs = marrowvane_platform::video::decode_codecs();
      f.decoders = [](uint32_t w, uint32_t h, const std::string& codec) {
        return marrowvane_platform::video::open_decoder(w, h, codec);
      };
    });
    return window_with(c, platform);
  }

 private:
  // The socket's file appears when the core binds it, a moment before it listens: a window
  // refused then tries again.
  static std::shared_ptr<marrowvane::CoreHandle> window_with(const Computer& c,
                                                             std::shared_ptr<marrowvane_platform::MemoryPlatform> platform) {
    const auto socket = c.config / "core.sock";
    std::shared_ptr<marrowvane::CoreHandle> handle;
    if (!eventually(
            [&] {
              if (!std::filesystem::exists(socket)) return false;
              auto connected = marrowvane::ipc::run_ipc_client(socket, platform);
              if (connected) handle = *connected;
              return handle != nullptr;
            },
            std::chrono::seconds(20)))
      return nullptr;
    if (!eventually([&] { return handle->view_arrived(); }, std::chrono::seconds(10))) return nullptr;
    return handle;
  }

  Computer make(const std::string& name, const std::string& folder, const std::string& netns) const {
    Computer c{name, {}, dir_ / folder, netns};
    fs::create_directories(c.config);
    if (auto key = marrowvane_core::identity::load_or_create_file(c.config)) c.id = key->id();
    return c;
  }

  NamespacePair namespaces_;
  fs::path dir_;
  std::vector<std::unique_ptr<Program>> programs_;
};

// Runs an `ip` command inside a namespace, quietly; its exit status.
inline int in_namespace(const std::string& netns, const std::string& command) {
  return std::system(("ip -n " + netns + " " + command + " >/dev/null 2>&1").c_str());
}

// How often `what` occurs in `text` (the two programs' outputs).
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline size_t TwoComputers::connections(const Computer& at, const Computer& to, size_t from) const {
  const std::string out = slurp(out_of(at));
  return from < out.size() ? count_of(out.substr(from), "connected to " + to.name) : 0;
}

}  // namespace marrowvane_test
