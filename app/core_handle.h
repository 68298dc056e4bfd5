// The window's one handle to the core. Pages read the current View from it and turn every user
// action into one Request through it; the window never changes the core's state itself.
//
// Two forms with the same operations: in-process (the core runs here; the handle builds its own
// View from the runtime's shared state and applies each Request at once on the calling thread)
// and socket (the core runs in another process; the window-side link stores the Views it
// receives and sends the queued Requests).
//
// Each field has its own lock; the handle never holds two of them at once, and none while it
// builds a View or applies a Request.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/ipc/hello.h"
#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/core_link.h"
#include "core/async/channel.h"

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane::ui::watch {
class FrameSlot;
}

namespace marrowvane {

// Why a socket-form window cannot draw its core: the core is gone (or never answered), or it is
// another build.
struct LinkProblem {
  enum class Kind : uint8_t { NotRunning, OtherBuild };
  Kind kind = Kind::NotRunning;
  // OtherBuild only.
  ipc::BuildComparison build;

  static LinkProblem not_running() { return {}; }
  static LinkProblem other_build(ipc::BuildComparison b) { return {Kind::OtherBuild, std::move(b)}; }
  // The text the window shows for it.
  std::string_view message() const;
  // What the window says under that text.
  std::string explanation() const;
  bool operator==(const LinkProblem&) const = default;
};

inline constexpr std::string_view kNotRunningMessage = "Marrowvane is not running";
inline constexpr std::string_view kOtherBuildMessage = "This window cannot show Marrowvane";

class CoreHandle final : public ui::CoreLink {
 public:
  using Waker = std::function<void()>;
  using ViewPtr = std::shared_ptr<const ipc::View>;
  // Whatever must live as long as the link: dropping the last handle drops it.
  using LinkRuntime = std::shared_ptr<void>;

  // The in-process form, already holding a View built from the running core.
  static std::shared_ptr<CoreHandle> local(std::shared_ptr<runtime::SharedState> shared);
  // The socket form: Requests go into `requests`; the link publishes the Views.
  static std::shared_ptr<CoreHandle> linked(marrowvane_core::async::Sender<ipc::Request> requests);

  bool in_process() const { return shared_ != nullptr; }

  // The View the window draws now: one lock and one reference count.
  ViewPtr view() const override;
  // In-process: rebuilds and publishes the View when the core changed (or a rebuild was forced).
  // Socket form: nothing.
  void refresh_view();
  // In-process: clears the core's changed flag before a frame takes its View, so that a change
  // made while the frame is drawn wakes the window again. Socket form: nothing.
  void taking_view();
  // In-process: the core's shutdown steps, once (the core's own end does them too). Socket form:
  // nothing, the core serves on.
  void shut_down_core();
  // Calls the installed wake-up, if any, under its lock: it must not call back into the handle.
  void wake_window();
  // In process, also the core's: it calls the wake-up when what windows show changed.
  void set_waker(Waker waker);
  // In process: tells the core what draws its window, for its reports. Socket form: nothing.
  void note_renderer(std::string_view renderer);
  std::optional<LinkProblem> link_problem() const;
  void set_link_problem(LinkProblem problem);
  bool view_arrived() const { return view_arrived_.load(); }
  // Where the decoder of a watched screen hands its pictures to the window.
  const std::shared_ptr<ui::watch::FrameSlot>& frame_slot() const { return frame_slot_; }

  // ---- For the window-side link ----
  // Publishes a View from the core, with the chord this window keeps.
  void publish_from_core(ipc::View view);
  void set_link_runtime(LinkRuntime runtime) { link_runtime_ = std::move(runtime); }
  void add_icon(std::string name, std::shared_ptr<const std::string> image);
  // A note icon's PNG bytes: from the core's store in this process, else as the link delivered
  // them; none while they have not arrived.
  std::shared_ptr<const std::string> icon(const std::string& name) const;
  // Forgets every icon whose name is not in `names`.
  void keep_icons(const std::set<std::string>& names);

  // ---- Sending ----
  // Hands one Request on: applied at once in process, else queued for the link's writer. When
  // the writer is gone the Request is dropped with a warning.
  void send(ipc::Request request) override;
  // Sent only when the value differs from the one last sent.
  void set_view_bare(bool bare);
  void set_view_monitor(std::optional<ipc::ViewMonitor> monitor);
  // Also forgets the recorded chord and forces the next rebuild.
  void cancel_recording() override;
  // Records a watch window's place under `key` in the settings and sends SetConfig; the window
  // draws the change at once.
  void change_config(const std::string& key, marrowvane_core::config::WatchPlace place);
  // One settings edit: the changed copy shows at once and goes out as SetConfig {base, config}.
  void change_config(const std::function<void(marrowvane_core::config::Config&)>& change) override;
  std::optional<marrowvane_core::hotkeys::Chord> take_recorded() override;
  void clear_recorded() override;
  void force_refresh() override { refresh_forced_ = true; }

 private:
  CoreHandle();
  void publish(ViewPtr view);

  std::shared_ptr<runtime::SharedState> shared_;
  // Declared before the queue so that it goes after it: the queue's last sender wakes the
  // writer on a runtime that still runs.
  LinkRuntime link_runtime_;
  std::optional<marrowvane_core::async::Sender<ipc::Request>> requests_;

  mutable std::mutex problem_mu_;
  std::optional<LinkProblem> problem_;
  mutable std::mutex icons_mu_;
  std::map<std::string, std::shared_ptr<const std::string>> icons_;
  std::shared_ptr<std::mutex> wake_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<Waker> wake_slot_ = std::make_shared<Waker>();
  mutable std::mutex view_mu_;
  ViewPtr current_view_;
  mutable std::mutex recorded_mu_;
  std::optional<marrowvane_core::hotkeys::Chord> recorded_;
  std::atomic<uint64_t> seen_version_{0};
  std::atomic<bool> refresh_forced_{true};
  std::mutex bare_mu_;
  std::optional<bool> last_view_bare_;
  std::mutex monitor_mu_;
  std::optional<std::optional<ipc::ViewMonitor>> last_view_monitor_;
  std::atomic<bool> view_arrived_{false};
  std::shared_ptr<ui::watch::FrameSlot> frame_slot_;
};

}  // namespace marrowvane
