// Part of the mirroring module: a watcher's request, the path rule and the start of a stream,
// sharing a running capture where one fits.
#include <algorithm>
#include <cmath>

#include "app/runtime/loop.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/screens/screens.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/texts/refusals.h"
#include "core/log.h"

namespace marrowvane::runtime::mirroring {

namespace {

using mc::protocol::Message;
using mc::video::MirrorPlan;
using mc::video::Profile;

// These texts are sent to the peer as stop reasons.
constexpr std::string_view kDirectOnly = "That computer only sends its screen over a direct connection.";
constexpr std::string_view kCouldNotRead = "This computer could not read that screen.";

// Converts with saturation: NaN, zero and negatives give 0, and anything at or above 4294967295
// gives UINT32_MAX.
uint32_t u32_of(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return uint32_t(v);
}

// This is the suffix for the "mirroring screen" log line.
std::string path_words(Profile p) {
  switch (p) {
    case Profile::Direct: return "";
    case Profile::OwnRelay: return " through its own relay";
    case Profile::PublicRelay: return " through the public relay";
  }
  return "";
}

}  // namespace

std::shared_ptr<Sending> make_sending() { return std::make_shared<Sending>(); }

// Gives the floor and ceiling in bits per second. An unlisted profile gets the Direct bounds.
std::pair<uint32_t, uint32_t> bitrate_bounds(Profile profile) {
  switch (profile) {
    case Profile::Direct: return {1'000'000, 20'000'000};
    case Profile::OwnRelay: return {300'000, 4'400'000};
    case Profile::PublicRelay: return {300'000, 1'200'000};
  }
  return {1'000'000, 20'000'000};
}

// The wanted rate is detail percent × fps × width × height × 0.07, clamped to the profile's
// bounds, and HEVC is scaled by 0.65 but never below the floor. Example: detail 100, 30 fps,
// 1920×1080 gives 4,354,560; Direct keeps it, HEVC gives 2,830,464. On PublicRelay it clamps to
// 1,200,000, and HEVC gives 780,000.
uint32_t start_bitrate(const MirrorPlan& plan, Profile profile, const std::string& codec) {
  const auto [floor, ceiling] = bitrate_bounds(profile);
  const double wanted = double(plan.detail) / 100.0 * plan.fps * plan.height * plan.width * 0.07;
  const uint32_t start = u32_of(std::clamp(wanted, double(floor), double(ceiling)));
  const double factor = codec == "hevc" ? 0.65 : 1.0;
  // The min keeps the result at or below the clamped start, even when the floor is above the
  // scaled value.
  return std::min(start, std::max(floor, u32_of(double(start) * factor)));
}

// These wrappers let share_mirror take either fit rule as a plain function pointer.
bool fits_loosely(const MirrorPlan& r, const MirrorPlan& w) { return covers(r, w); }
bool fits_closely(const MirrorPlan& r, const MirrorPlan& w) { return covers_closely(r, w); }

// With no link, or a link whose directness is still unknown, the answer is "still working out". A
// direct link gives Direct. A relayed link is refused for a made screen, or when relayed mirroring
// is off in the config. Otherwise public_relay decides the profile: only an explicit false gives
// OwnRelay, and an unknown value counts as public.
mc::video::OrRefusal<Profile> path_profile(SharedState& s, const std::string& peer, uint32_t monitor) {
  std::optional<mc::rows::Link> link;
  {
    auto status = s.feed.status.lock();
    if (auto it = status->connected.find(peer); it != status->connected.end()) link = it->second;
  }
  const bool made_for_other = extend::is_made_screen(s, monitor);
  const bool relayed_ok = s.config.lock()->mirror_relayed;
  if (!link || !link->direct) return std::string(texts::kStillWorkingOut);
  if (*link->direct) return Profile::Direct;
  if (made_for_other) return std::string(texts::kNewScreenNeedsDirect);
  if (!relayed_ok) return std::string(kDirectOnly);
  return link->public_relay == false ? Profile::OwnRelay : Profile::PublicRelay;
}

// Logs the reason and sends it to the peer in a MirrorStop.
void refuse_mirror(SharedState& s, const std::string& peer, uint32_t monitor, const std::string& reason) {
  mc::log::info(kLog, "not mirroring screen {} to {}: {}", monitor, peer_name(s, peer), reason);
  s.net->peers().send(peer, Message(Message::MirrorStop{monitor, reason, true}));
}

void on_mirror_request(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorRequest& request) {
  const auto monitors = s.local_info->read()->monitors;
  const bool sharing = s.config.lock()->share_screen;
  const bool ready = s.platform->screen_capture().kind == marrowvane_platform::CaptureAccess::Kind::Ready;
  const auto profile = path_profile(s, peer, request.monitor);
  // The codec is picked from the peer's listed codecs and the ones this platform can encode.
  const std::string codec = mc::protocol::choose_codec(request.codecs, s.platform->encode_codecs());
  auto decided = s.sending->host.lock()->request(peer, request, monitors, sharing, ready, profile);
  if (auto* refusal = std::get_if<std::string>(&decided)) {
    // An earlier stream of that screen to that peer ends with the refusal.
    stop_stream(s, peer, request.monitor);
    refuse_mirror(s, peer, request.monitor, *refusal);
    return;
  }
  start_mirroring(s, peer, request.monitor, std::get<MirrorPlan>(decided), codec, std::get<Profile>(profile));
}

// Under the captures lock, it picks among this monitor's running captures those with the same
// codec, the same profile unless loose, and a plan that fits the wanted one. The smallest
// width×height×fps wins: 1280×720×30 (27,648,000) beats 1920×1080×30 (62,208,000). The watcher
// joins the chosen capture, and its plan and id are returned.
std::optional<std::pair<MirrorPlan, uint64_t>> share_mirror(SharedState& s, const std::string& peer, uint32_t monitor,
                                                            const MirrorPlan& wanted, Profile profile,
                                                            const std::string& codec, Watcher watcher,
                                                            bool (*fits)(const MirrorPlan&, const MirrorPlan&),
                                                            bool loose) {
  auto& captures = s.sending->captures;
  std::lock_guard lock(captures.mu);
  auto entry = captures.by_monitor.find(monitor);
  if (entry == captures.by_monitor.end()) return std::nullopt;
  RunningCapture* best = nullptr;
  for (auto& record : entry->second) {
    if (record->codec != codec || (!loose && record->profile != profile) || !fits(record->plan, wanted)) continue;
    // The product is computed in 64 bits, since width×height×fps can exceed 2^32.
    const uint64_t size = uint64_t(record->plan.width) * record->plan.height * record->plan.fps;
    if (!best || size < uint64_t(best->plan.width) * best->plan.height * best->plan.fps) best = record.get();
  }
  if (!best) return std::nullopt;
  // skip_droppable is set only for a relayed watcher that joins a capture opened for a direct
  // path.
  watcher.skip_droppable = profile != Profile::Direct && best->profile == Profile::Direct;
  {
    std::lock_guard watchers(best->watchers->mu);
    // Any watcher the peer already had in this capture is replaced.
    best->watchers->value.insert_or_assign(peer, std::move(watcher));
  }
  mc::log::info(kLog, "screen {} is already being read at {}x{} {}fps; sharing it", monitor, best->plan.width,
                best->plan.height, int(best->plan.fps));
  return std::pair{best->plan, best->id};
}

void start_mirroring(SharedState& s, const std::string& peer, uint32_t monitor, const MirrorPlan& plan,
                     const std::string& codec, Profile profile) {
  auto video = s.net->peers().video_sender(peer);
  if (auto* refusal = std::get_if<std::string>(&video)) {
    // Nothing runs for it: no record, relay slot or blackout may stay behind.
    s.sending->host.lock()->stop(peer, monitor);
    publish_sending(s);
    refuse_mirror(s, peer, monitor, *refusal);
    return;
  }
  auto made = new_watcher(false);
  Watcher watcher = std::move(made.first);
  auto woken = std::move(made.second);
  auto numbering = std::make_shared<mc::video::Numbering>(peer, monitor);
  auto& captures = s.sending->captures;
  // Each call makes a fresh Watcher sharing the same queue, wake and timing. `watcher` itself
  // stays intact for the setup below.
  auto copy_of = [&] { return Watcher{watcher.queue, watcher.wake, watcher.timing, false}; };

  // The peer leaves the capture it watched this screen through before.
  let_go(drop_watcher(captures, peer, monitor));

  MirrorPlan actual = plan;
  uint64_t id = 0;
  // The order of attempts is: a close fit on the same profile, then a new capture, then, if that
  // fails, a loose fit on any profile, and finally a refusal.
  if (auto shared = share_mirror(s, peer, monitor, plan, profile, codec, copy_of(), fits_closely, false)) {
    std::tie(actual, id) = *shared;
  } else {
    auto watchers = std::make_shared<Watchers>();
    auto capture = s.platform->start_screen_capture(monitor, plan, codec, frame_handler(watchers));
    if (!capture) {
      mc::log::warn(kLog, "could not capture screen {}: {}", monitor, capture.error().chain());
      if (auto loose = share_mirror(s, peer, monitor, plan, profile, codec, copy_of(), fits_loosely, true)) {
        std::tie(actual, id) = *loose;
      } else {
        s.sending->host.lock()->stop(peer, monitor);
        publish_sending(s);
        refuse_mirror(s, peer, monitor, std::string(kCouldNotRead));
        return;
      }
    } else {
      const uint32_t target = start_bitrate(plan, profile, codec);
      // What the encoder opened with: the plan's rate on a direct path.
      const uint32_t opened = start_bitrate(plan, Profile::Direct, "h264");
      // The rate is set only when it differs. Example: on PublicRelay the target 1,200,000 differs
      // from the opening 4,354,560.
      if (target != opened) (*capture)->set_bitrate(target);
      // Each new capture gets its own id, and the rate and stream tasks find their record by
      // monitor and this id.
      id = captures.next_id.fetch_add(1);
      auto record = std::make_unique<RunningCapture>();
      record->codec = codec;
      record->capture = std::move(*capture);
      record->watchers = watchers;
      record->id = id;
      record->plan = plan;
      record->bitrate = target;
      record->profile = profile;
      {
        // The peer's watcher is in the record's map before the record is listed under its monitor.
        std::lock_guard lock(captures.mu);
        {
          std::lock_guard map(watchers->mu);
          watchers->value.insert_or_assign(peer, copy_of());
        }
        captures.by_monitor[monitor].push_back(std::move(record));
      }
      // Only a newly opened capture gets a rate task. A shared capture keeps the task it already
      // has.
      if (auto ex = runtime_handle(s))
        mc::async::spawn(*ex, rate_task(s.weak_from_this(), RateSetup{codec, id, plan, monitor, profile}));
    }
  }
  ask_key_frame(captures, peer, monitor);
  // The adopted plan is the one actually sent, which may be a shared capture's plan rather than
  // the one asked for.
  s.sending->host.lock()->adopt(peer, monitor, actual);
  publish_sending(s);

  StreamSetup setup{peer, monitor, id, watcher.queue, watcher.timing, std::move(woken),
                    std::get<mc::async::Sender<marrowvane_net::VideoFrame>>(std::move(video)), numbering};
  if (auto ex = runtime_handle(s)) {
    // A pointer task runs only when the platform sends the pointer apart from the picture.
    if (s.platform->sends_pointer_separately())
      mc::async::spawn(*ex, pointer_task(s.weak_from_this(),
                                         PointerSetup{peer, monitor, actual.width, actual.height, watcher.queue}));
    mc::async::spawn(*ex, stream_task(s.weak_from_this(), std::move(setup)));
  }

  // The peer learns the actual size and frame rate, and whether the path is relayed.
  s.net->peers().send(peer, Message(Message::MirrorStarted{monitor, actual.width, actual.height, actual.fps, codec,
                                                           profile != Profile::Direct}));
  // A watcher that came back while holding a blackout learns where it stands.
  if (s.sending->host.lock()->asks_privacy(peer))
    s.net->peers().send(peer, Message(Message::PrivacyState{privacy::is_watcher(s, peer), std::nullopt}));
  mc::log::info(kLog, "mirroring screen {} to {} at {}x{} {}fps as {}{}", monitor, peer_name(s, peer), actual.width,
                actual.height, int(actual.fps), codec, path_words(profile));
  // From here on only the watcher's own sender keeps its stream task's wake channel open.
}

}  // namespace marrowvane::runtime::mirroring
