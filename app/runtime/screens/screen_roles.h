// The roles a screen plays between computers beside plain watching and mirroring:
// - extend (extending.cpp, extend_task.cpp): screens made here for other computers, which they
//   then watch as extra screens of their own;
// - driven (driven.cpp, asking.cpp, stand_in.cpp): this computer serving as a screen of another
//   computer, its driver, asking it for a new screen and marking the display that stands in for
//   the driver's screen in the layout;
// - privacy (privacy.cpp): this computer's screens blacked out for the watchers that asked.
//
// Their state lives in one record reached from the shared state; each part has its own lock,
// taken alone and let go before the next lock, a platform call or a send.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ipc/request.h"
#include "app/runtime/screens/watch_seam.h"
#include "core/async/locked.h"
#include "core/async/task.h"
#include "core/clock.h"
#include "core/device.h"
#include "core/protocol/message.h"
#include "core/video/extend_plan.h"
#include "platform/platform.h"

namespace marrowvane::runtime {

struct SharedState;

namespace extend {

inline constexpr std::string_view kLog = "marrowvane::runtime::extend";

// Once the system lists a made screen: its place among this computer's monitors, and since when
// it was listed, last answered again or last lost its stream.
struct Listed {
  uint32_t monitor = 0;
  marrowvane_core::clock::Instant since{};
};

// A screen made here for another computer, one per computer.
struct MadeScreen {
  // When it was made or last reshaped.
  marrowvane_core::clock::Instant asked_at{};
  // When a reshape was last tried, or the system last asked for the shape again.
  std::optional<marrowvane_core::clock::Instant> reasked_at;
  std::optional<Listed> listed;
  marrowvane_core::video::ExtendPlan plan;
  // Dropping the last handle takes the screen away.
  std::shared_ptr<marrowvane_platform::VirtualScreen> screen;
  // The make or reshape the current wait is for.
  uint64_t generation = 0;
  // Where the housekeeping last placed it beside the edge its computer shows it at.
  std::optional<std::pair<int32_t, int32_t>> placed_at;
};

// The plan as the platform takes it.
marrowvane_platform::ExtendPlan to_platform(const marrowvane_core::video::ExtendPlan& plan);

// A listed screen whose stream ended stays this long for its computer to come back.
inline constexpr auto kLinger = std::chrono::seconds(30);
// How long a made screen may take to appear in the shape asked for.
inline constexpr auto kAppearWithin = std::chrono::seconds(120);

}  // namespace extend

namespace driven {

inline constexpr std::string_view kLog = "marrowvane::runtime::driven";

// The shape asked for a new screen shown here.
struct NewScreenRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t dpi = 0;
  std::optional<uint16_t> zoom;
  std::optional<uint16_t> scale;
  bool operator==(const NewScreenRequest&) const = default;
};

// A switch from a new screen back to one of the driver's own screens, waiting for the new
// screen to leave the driver's list.
struct OwnScreenReturn {
  std::string peer;
  // The driver's record of the new screen being left; none when the driver was not known.
  std::optional<marrowvane_core::device::Monitor> monitor;
  marrowvane_core::clock::Instant at{};
  // The driver's screen to ask for, counted as if the new screen were already gone.
  uint32_t screen = 0;
};

// The watch window's report of where it is shown, and whether the picture is shown bare.
struct WatchView {
  std::optional<ipc::ViewMonitor> view_monitor;
  std::optional<marrowvane_core::clock::Instant> view_monitor_changed_at;
  bool bare = false;
};

}  // namespace driven

struct ScreenRoles {
  // ---- extend ----
  marrowvane_core::async::Locked<std::map<std::string, extend::MadeScreen>> made_screens;
  // How many screens made for a computer never appeared; the next one gets another name.
  marrowvane_core::async::Locked<std::unordered_map<std::string, uint32_t>> unseen_screens;
  std::atomic<uint64_t> next_generation{0};
  // ---- driven ----
  // The computer asked for a new screen whose answer is awaited.
  marrowvane_core::async::Locked<std::optional<std::string>> extend_asked;
  marrowvane_core::async::Locked<std::optional<driven::OwnScreenReturn>> own_screen_return;
  std::atomic<bool> keeping_display_on{false};
  // The last new-screen request sent, and to whom; never cleared.
  marrowvane_core::async::Locked<std::optional<std::pair<std::string, driven::NewScreenRequest>>> last_extend_request;
  marrowvane_core::async::Locked<driven::WatchView> watch_view;
};
std::shared_ptr<ScreenRoles> make_screen_roles();

namespace extend {

// A peer's ExtendRequest: refused, answered again, reshaped or made anew.
void on_extend_request(SharedState& s, const std::string& peer, const marrowvane_core::protocol::body::ExtendRequest& r);
void refuse_extend(SharedState& s, const std::string& peer, const std::string& reason);
// The made screens into Status `extended`; always republishes.
void publish_made_screens(SharedState& s);
// After the displays were read again: listed screens follow their new places.
void update_made_screens(SharedState& s);
// The stream of a listed made screen ended: it stays a while.
void linger_made_screen(SharedState& s, const std::string& peer, uint32_t monitor);
// Listed screens nobody has watched for more than 30 s go; how many went.
size_t drop_unwatched_made_screens(SharedState& s);
// A computer's session ended: a paired computer's listed screen waits for it; any other goes.
void on_peer_gone(SharedState& s, const std::string& peer, bool paired);
// The window asks a device to be a screen of this computer's.
void invite_extend(SharedState& s, const std::string& peer);
// The window (or becoming a driver's screen) asks a peer for a new screen for this computer.
void extend(SharedState& s, const std::string& peer);
// The wait for the screen of that make or reshape to appear, started on the runtime.
void spawn_extend_task(SharedState& s, const std::string& peer, uint64_t generation);
marrowvane_core::async::Task<void> extend_task(std::weak_ptr<SharedState> s, std::string peer, uint64_t generation);
// The rectangles of the screens made here, skipping those the system does not list.
std::vector<marrowvane_core::geometry::RawRect> made_rects(SharedState& s);
// Whether a screen made here is listed at that monitor.
bool is_made_screen(SharedState& s, uint32_t monitor);

}  // namespace extend

namespace driven {

// Be a screen for that computer, or for nobody; the same computer twice turns the role off.
void set_driver(SharedState& s, const std::optional<std::string>& peer);
// The driver role moves on to the next connected computer (by name) that can make a screen over
// a direct path; after the last, to nobody.
void next_driver(SharedState& s);
void note_driver_asked(SharedState& s, const std::optional<std::string>& peer);
// Config `screen_for` := the peer, saved and applied when it differs.
void update_config_for_screens(SharedState& s, const std::optional<std::string>& peer);
// A peer's ExtendInvite.
void on_asked_to_be_screen(SharedState& s, const std::string& peer);
void show_as(SharedState& s, const std::string& peer, const ipc::Show& show);
void forget_own_screen_return(SharedState& s);
std::optional<marrowvane_core::device::Monitor> monitor_at(const marrowvane_core::device::DeviceInfo& info,
                                                            uint32_t index);
// The watch into the status, the driver recomputed, the display kept on or let sleep.
void update_keep_awake(SharedState& s);

// ---- asking a peer for screens ----
NewScreenRequest new_screen_request(SharedState& s);
// None when the request went out, else the refusal to show.
std::optional<std::string> ask_for_new_screen(SharedState& s, const std::string& peer);
void on_extend_ready(SharedState& s, const std::string& peer, uint32_t monitor);
void on_extend_refused(SharedState& s, const std::string& peer, const std::string& reason);
void ask_made_screen_again(SharedState& s);
void ask_screen_again(SharedState& s);
void ask_driver_for_screen(SharedState& s);
// The name shown and the identifier of a screen made here for that peer.
std::pair<std::string, std::string> made_screen_names(SharedState& s, const std::string& peer);

// ---- the display that stands in for a driver's screen ----
void set_view_monitor(SharedState& s, const std::optional<ipc::ViewMonitor>& view);
void set_view_bare(SharedState& s, bool bare);
std::optional<size_t> pick_display(const std::vector<marrowvane_core::device::Monitor>& displays,
                                   const std::vector<marrowvane_core::geometry::RawRect>& excluded,
                                   const ipc::ViewMonitor& view);
void mark_stand_in_monitors(SharedState& s, std::vector<marrowvane_core::device::Monitor>& displays);
// Re-marks the stored displays and tells the engine when a mark changed.
void refresh_local_monitors(SharedState& s);

}  // namespace driven

namespace privacy {

inline constexpr std::string_view kLog = "marrowvane::runtime::privacy";

// A watcher's PrivacyRequest.
void on_privacy_request(SharedState& s, const std::string& peer, bool on);
// The curtain, the input block, the engine and the watchers brought in line with the host.
void update_blackout(SharedState& s, const std::optional<std::string>& reason);
bool is_watcher(SharedState& s, const std::string& peer);
// The escape chord was pressed here: the screens come back, no stream ends.
void brought_back_here(SharedState& s);
// Blackouts were turned off in the settings.
void switched_off_here(SharedState& s);
// Every housekeeping pass: the blackout settles and the curtain's lease is renewed, or the
// curtain goes back up when its lease ran out while it was still wanted.
void keep_curtain(SharedState& s);

}  // namespace privacy

// Screen-role requests from windows (ShowAs, Extend, InviteExtend, SetViewMonitor,
// SetViewBare); whether the request was one of them.
bool on_screen_role_request(SharedState& s, const ipc::Request& request);
// Screen-role messages from peers; whether the message was one of them.
bool on_screen_role_message(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message& m);

}  // namespace marrowvane::runtime
