/*
 * Implements CoreHandle in its two forms, chosen by whether shared_ is set. local() connects the
 * core's decoder sink to the frame slot and builds Views from runtime state in refresh_view.
 * linked() only queues Requests and receives its Views through publish_from_core. Every View is
 * swapped in by publish under view_mu_, so a reader always gets one whole shared_ptr. A recorded
 * hotkey chord is kept in recorded_ across rebuilds until take_recorded, clear_recorded or
 * cancel_recording removes it.
 */
#include "app/core_handle.h"

#include <fmt/format.h>
#include "app/ui/watch/frame_slot.h"

#include "app/apply_hook.h"
#include "app/runtime/housekeeping/notes.h"
#include "app/runtime/shutdown.h"
#include "app/runtime/state.h"
#include "app/runtime/screens/watching.h"
#include "app/view_build.h"
#include "core/log.h"

namespace marrowvane {

namespace mc = marrowvane_core;

std::string_view LinkProblem::message() const {
  return kind == Kind::NotRunning ? kNotRunningMessage : kOtherBuildMessage;
}

std::string LinkProblem::explanation() const {
  if (kind == Kind::NotRunning) {
    return "The Marrowvane this window was showing has stopped, so what is here is how it last was. Start Marrowvane "
           "again.";
  }
  // Kind::Version leaves the switch and reaches the final message, which quotes both version
  // numbers.
  switch (build.kind) {
    case ipc::BuildComparison::Kind::Older:
      return "The Marrowvane running in the background is older than this window, so it cannot show it. Quit "
             "Marrowvane and start it again.";
    case ipc::BuildComparison::Kind::Build:
      return fmt::format("This window and the Marrowvane running in the background are different builds of {}, so it "
                         "cannot show it. Quit Marrowvane and start it again.",
                         ipc::APP_VERSION);
    case ipc::BuildComparison::Kind::Version:
      break;
  }
  return fmt::format("Marrowvane {} is running in the background and this window is {}, so it cannot show it. Quit "
                     "Marrowvane and start it again.",
                     build.theirs, ipc::APP_VERSION);
}

CoreHandle::CoreHandle() : frame_slot_(std::make_shared<ui::watch::FrameSlot>()) {}

std::shared_ptr<CoreHandle> CoreHandle::local(std::shared_ptr<runtime::SharedState> shared) {
  // Uses new rather than make_shared because the constructor is private.
  std::shared_ptr<CoreHandle> h(new CoreHandle());
  h->shared_ = std::move(shared);
  // The core's decoder hands its pictures straight to this window.
  std::weak_ptr<ui::watch::FrameSlot> slot = h->frame_slot_;
  *h->shared_->watching->sink.lock() = [slot](std::shared_ptr<const screen_gl::Picture> picture, float wait_ms,
                                              float decode_ms) {
    auto to = slot.lock();
    if (!to) return;
    if (!picture) return to->clear();
    to->hand_over(std::move(picture), {std::chrono::steady_clock::now(), 0, wait_ms, decode_ms});
  };
  // refresh_forced_ starts true, so this first refresh builds a View even when the core's version
  // has not moved.
  h->current_view_ = std::make_shared<const ipc::View>(ipc::View::start());
  h->view_arrived_ = true;
  h->refresh_view();
  return h;
}

std::shared_ptr<CoreHandle> CoreHandle::linked(mc::async::Sender<ipc::Request> requests) {
  std::shared_ptr<CoreHandle> h(new CoreHandle());
  h->requests_ = std::move(requests);
  h->current_view_ = std::make_shared<const ipc::View>(ipc::View::start());
  return h;
}

CoreHandle::ViewPtr CoreHandle::view() const {
  std::lock_guard lock(view_mu_);
  return current_view_;
}

void CoreHandle::publish(ViewPtr view) {
  ViewPtr old;
  {
    std::lock_guard lock(view_mu_);
    old = std::exchange(current_view_, std::move(view));
  }
  // The old View is freed outside the lock, when its last reader lets it go.
}

void CoreHandle::refresh_view() {
  if (!shared_) return;
  const uint64_t version = shared_->feed.view_version.load();
  // The version is recorded before the View is built; a change made during build_view raises the
  // version again, so the next call rebuilds.
  const uint64_t seen = seen_version_.exchange(version);
  const bool forced = refresh_forced_.exchange(false);
  if (version == seen && !forced) return;
  std::optional<mc::hotkeys::Chord> taken;
  {
    auto engine = shared_->pointer.engine.lock();
    // The chord the engine recorded is moved out once and kept here, so it lasts into every later
    // View until it is cleared.
    if (*engine) taken = std::exchange((*engine)->recorded, std::nullopt);
  }
  if (taken) {
    std::lock_guard lock(recorded_mu_);
    recorded_ = std::move(taken);
  }
  ipc::View v = build_view(*shared_);
  {
    std::lock_guard lock(recorded_mu_);
    v.engine.recorded = recorded_;
  }
  publish(std::make_shared<const ipc::View>(std::move(v)));
}

void CoreHandle::taking_view() {
  if (shared_) shared_->feed.view_changed = false;
}

void CoreHandle::shut_down_core() {
  if (shared_) runtime::shutdown_cleanup(*shared_);
}

void CoreHandle::wake_window() {
  std::lock_guard lock(*wake_mu_);
  if (*wake_slot_) (*wake_slot_)();
}

void CoreHandle::set_waker(Waker waker) {
  // In process, the core's own changes wake the window too.
  if (shared_) runtime::set_waker(*shared_, waker);
  std::lock_guard lock(*wake_mu_);
  *wake_slot_ = std::move(waker);
}

void CoreHandle::note_renderer(std::string_view renderer) {
  if (shared_) *shared_->feed.renderer.lock() = std::string(renderer);
}

std::optional<LinkProblem> CoreHandle::link_problem() const {
  // In process there is never a link problem; only the socket form stores one.
  if (shared_) return std::nullopt;
  std::lock_guard lock(problem_mu_);
  return problem_;
}

void CoreHandle::set_link_problem(LinkProblem problem) {
  // In process the problem is ignored and the call only wakes the window.
  if (shared_) {
    wake_window();
    return;
  }
  {
    std::lock_guard lock(problem_mu_);
    problem_ = std::move(problem);
  }
  // A watch cannot go on without its core: it leaves the drawn status at once.
  auto current = view();
  if (current->status.watching) {
    // Copied rather than edited, because a published View is shared read-only with its readers.
    auto copy = std::make_shared<ipc::View>(*current);
    copy->status.watching.reset();
    publish(std::move(copy));
  }
  wake_window();
}

void CoreHandle::publish_from_core(ipc::View view) {
  {
    // A chord the core reported once stays in every later View until the window clears it.
    std::lock_guard lock(recorded_mu_);
    if (view.engine.recorded) recorded_ = view.engine.recorded;
    view.engine.recorded = recorded_;
  }
  publish(std::make_shared<const ipc::View>(std::move(view)));
  // Set after publishing, so a reader that sees view_arrived() true already finds this View.
  view_arrived_ = true;
}

void CoreHandle::add_icon(std::string name, std::shared_ptr<const std::string> image) {
  std::lock_guard lock(icons_mu_);
  icons_[std::move(name)] = std::move(image);
}

std::shared_ptr<const std::string> CoreHandle::icon(const std::string& name) const {
  // With the core in this process its store holds the bytes; the window asks once per icon.
  if (shared_) {
    auto png = runtime::notes::icon(*shared_, name);
    // A missing icon gives nullptr in both forms.
    return png ? std::make_shared<const std::string>(png->begin(), png->end()) : nullptr;
  }
  std::lock_guard lock(icons_mu_);
  auto it = icons_.find(name);
  return it == icons_.end() ? nullptr : it->second;
}

void CoreHandle::keep_icons(const std::set<std::string>& names) {
  std::lock_guard lock(icons_mu_);
  std::erase_if(icons_, [&](const auto& entry) { return !names.contains(entry.first); });
}

void CoreHandle::send(ipc::Request request) {
  if (shared_) {
    apply_window_request(*shared_, std::move(request));
    return;
  }
  // What the frame sends on every frame is dropped without a word: a lost core would otherwise
  // put a warning in the log for every frame drawn.
  const bool every_frame = std::holds_alternative<ipc::Request::StopDriving>(request.value) ||
                           std::holds_alternative<ipc::Request::SetViewSize>(request.value);
  // A link that ended has nobody left to read the queue.
  if ((!requests_ || link_problem() || requests_->try_send(std::move(request))) && !every_frame)
    mc::log::warn("marrowvane::core", "the core is not listening any more");
}

void CoreHandle::set_view_bare(bool bare) {
  {
    std::lock_guard lock(bare_mu_);
    // last_view_bare_ starts empty, so the first call always sends.
    if (last_view_bare_ == bare) return;
    last_view_bare_ = bare;
  }
  send(ipc::Request{ipc::Request::SetViewBare{bare}});
}

void CoreHandle::set_view_monitor(std::optional<ipc::ViewMonitor> monitor) {
  {
    std::lock_guard lock(monitor_mu_);
    // The outer optional records whether anything was sent yet, so a first nullopt monitor is
    // still sent.
    if (last_view_monitor_ && *last_view_monitor_ == monitor) return;
    last_view_monitor_ = monitor;
  }
  send(ipc::Request{ipc::Request::SetViewMonitor{monitor}});
}

void CoreHandle::cancel_recording() {
  send(ipc::Request{ipc::Request::CancelRecording{}});
  {
    std::lock_guard lock(recorded_mu_);
    recorded_.reset();
  }
  // In process, forcing the rebuild makes the View lose the chord at once, before the core's
  // version changes.
  refresh_forced_ = true;
}

void CoreHandle::change_config(const std::string& key, mc::config::WatchPlace place) {
  change_config([&](mc::config::Config& c) { c.watch_places[key] = std::move(place); });
}

void CoreHandle::change_config(const std::function<void(mc::config::Config&)>& change) {
  auto current = view();
  // SetConfig carries both the config this edit started from and the edited one.
  mc::config::Config base = current->config;
  mc::config::Config edited = base;
  change(edited);
  {
    auto copy = std::make_shared<ipc::View>(*current);
    copy->config = edited;
    publish(std::move(copy));
  }
  // In process, the copy shown at once is replaced by the next rebuild, which this flag makes
  // happen even if the core's version has not moved.
  refresh_forced_ = true;
  send(ipc::Request{ipc::Request::SetConfig{std::move(base), std::move(edited)}});
}

std::optional<mc::hotkeys::Chord> CoreHandle::take_recorded() {
  std::lock_guard lock(recorded_mu_);
  return std::exchange(recorded_, std::nullopt);
}

void CoreHandle::clear_recorded() {
  std::lock_guard lock(recorded_mu_);
  recorded_.reset();
}

}  // namespace marrowvane
