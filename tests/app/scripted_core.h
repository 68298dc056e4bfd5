// A core that says what the test tells it to: prepared Views swapped between frames, and every
// Request the window sends recorded in order. It can also be served on a local socket, so a
// real window in another process draws it: Views go out as the core's messages, Requests come
// back over the same link.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc/hello.h"
#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/link/raw_peer.h"
#include "app/ui/views/app.h"

namespace marrowvane_test {

class ScriptedCore {
 public:
  ScriptedCore() : view_(marrowvane::ipc::View::start()) {}
  ~ScriptedCore() { stop(); }
  ScriptedCore(const ScriptedCore&) = delete;
  ScriptedCore& operator=(const ScriptedCore&) = delete;

  void show(marrowvane::ipc::View v) {
    std::lock_guard lock(mu_);
    view_ = std::move(v);
    ++version_;
  }
  // A View from a JSON file under tests/fixtures; fails the test when it does not read.
  static marrowvane::ipc::View fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(MARROWVANE_FIXTURES) / name);
    std::stringstream text;
    text << in.rdbuf();
    auto v = marrowvane::ipc::View::deserialize(text.str());
    if (!v) {
      ADD_FAILURE() << name << ": " << v.error().chain();
      return marrowvane::ipc::View::start();
    }
    return *v;
  }
  void show_fixture(const std::string& name) { show(fixture(name)); }

  // Not for use while served from another thread: the served core is read through `snapshot`.
  const marrowvane::ipc::View& view() const { return view_; }
  marrowvane::ipc::View& edit() {
    ++version_;
    return view_;
  }
  marrowvane::ipc::View snapshot() const {
    std::lock_guard lock(mu_);
    return view_;
  }
  marrowvane::ui::Sink sink() {
    return [this](marrowvane::ipc::Request r) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    };
  }
  // Not while served: a served core's record is read through `recorded`.
  const std::vector<marrowvane::ipc::Request>& requests() const { return requests_; }
  std::vector<marrowvane::ipc::Request> recorded() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void forget_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // The Requests of one kind, in order.
  template <class T>
  std::vector<T> requests_of() const {
    std::vector<T> out;
    for (const auto& r : recorded())
      if (auto* t = std::get_if<T>(&r.value)) out.push_back(*t);
    return out;
  }

  // Serves this core to one window at `socket` until stopped: the greeting, the current View
  // whenever it changes, and every Request the window sends into the record.
  void serve(const std::filesystem::path& socket) {
    listener_ = std::make_unique<RawListener>(socket);
    server_ = std::thread([this] { serve_one(); });
  }
  bool window_connected() const { return connected_.load(); }
  // Whether the View shown last has gone out to the window.
  bool view_sent() const {
    std::lock_guard lock(mu_);
    return sent_ == version_;
  }
  void stop() {
    stopping_ = true;
    if (server_.joinable()) server_.join();
  }

 private:
  // Waits, until the core stops, for bytes from `peer` or a window at the listener: a sanitized
  // window on a loaded machine may take longer than any fixed limit to start.
  bool wait_for_window(const std::function<bool()>& arrived) const {
    while (!stopping_) {
      if (arrived()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void serve_one() {
    std::optional<RawPeer> accepted;
    if (!wait_for_window([&] { return accepted.emplace(listener_->accept(std::chrono::milliseconds(0))).ok(); })) return;
    RawPeer& peer = *accepted;
    if (!wait_for_window([&] { return peer.waiting() > 0; }) || !peer.read_frame()) return;
    peer.write_frame(marrowvane::ipc::Hello::ours());
    connected_ = true;
    // Reads run on their own thread, so a View goes out as soon as the test shows it. A frame is
    // read only once its first bytes are there: one cut short by a time limit would leave the
    // rest of the stream out of step.
    std::thread reader([this, &peer] {
      while (wait_for_window([&] { return peer.waiting() > 0; })) {
        auto body = peer.read_frame();
        if (!body) break;
        if (body->empty() || (*body)[0] != '\0') continue;
        auto r = marrowvane::ipc::Request::deserialize(std::string_view(*body).substr(1));
        if (r) sink()(std::move(*r));
      }
    });
    while (!stopping_) {
      std::string text;
      uint64_t version = 0;
      {
        std::lock_guard lock(mu_);
        if (version_ != sent_) {
          version = version_;
          text = marrowvane::ipc::View::serialize(view_);
        }
      }
      if (!text.empty()) {
        if (!peer.write_json(text)) break;
        std::lock_guard lock(mu_);
        sent_ = version;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopping_ = true;
    reader.join();
  }

  mutable std::mutex mu_;
  marrowvane::ipc::View view_;
  uint64_t version_ = 0;
  uint64_t sent_ = UINT64_MAX;
  std::vector<marrowvane::ipc::Request> requests_;
  std::unique_ptr<RawListener> listener_;
  std::thread server_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
};

}  // namespace marrowvane_test
