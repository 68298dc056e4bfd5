/*
 * Keeps the sending computer's ledger of streams, keyed by (peer, screen), and of its watchers'
 * blackout asks. `request` checks sharing and capture first, then lets `decide` work out the plan
 * from the watcher's limits, the path's caps and the screen's pixel size. Only `request` records
 * the result, and `adopt` may later overwrite a stored plan. Asks come in through `ask_privacy`,
 * and `settle` ages them against the current streams and turns them into one curtain state,
 * reporting only transitions. `bring_back` and `privacy_off` set flags that `settle` reads when
 * the curtain comes down.
 */
#include "core/video/host.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace marrowvane_core::video {

namespace {

// An ask whose watching ended holds the blackout this long.
constexpr uint64_t kGraceMs = 4999;

// `!(v > 0)` also catches NaN, so NaN and non-positive values give 0. Values at or above the
// largest uint32_t saturate, and the rest are truncated toward zero.
uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

}  // namespace

// The trailing return covers a value outside the three enumerators, such as one cast from a stray
// byte.
std::string_view profile_name(Profile p) {
  switch (p) {
    case Profile::Direct: return "Direct";
    case Profile::OwnRelay: return "OwnRelay";
    case Profile::PublicRelay: return "PublicRelay";
  }
  return "Direct";
}

// Refusals come in a fixed order: not shared, cannot capture, then whatever `decide` refuses. On
// success, any earlier record for the same (peer, screen) is replaced.
OrRefusal<MirrorPlan> Host::request(const std::string& peer, const protocol::body::MirrorRequest& req,
                                    const Monitors& monitors, bool sharing, bool can_capture,
                                    const OrRefusal<Profile>& profile) {
  if (!sharing) return std::string(host_text::kNotShared);
  if (!can_capture) return std::string(host_text::kCannotCapture);
  auto decided = decide({peer, req.monitor}, req, monitors, profile);
  if (auto* refusal = std::get_if<std::string>(&decided)) return *refusal;
  auto [prof, plan] = std::get<std::pair<Profile, MirrorPlan>>(decided);
  streams_[{peer, req.monitor}] = HostStream{req, plan, prof};
  return plan;
}

OrRefusal<std::pair<Profile, MirrorPlan>> Host::decide(const Key& key, const protocol::body::MirrorRequest& req,
                                                        const Monitors& monitors,
                                                        const OrRefusal<Profile>& profile) const {
  if (auto* refusal = std::get_if<std::string>(&profile)) return *refusal;
  const Profile prof = std::get<Profile>(profile);
  // The asking key itself is skipped, so a peer asking again for the screen it already gets
  // through the public point keeps its slot instead of being refused as busy.
  if (prof == Profile::PublicRelay) {
    for (const auto& [k, s] : streams_)
      if (k != key && s.profile == Profile::PublicRelay) return std::string(host_text::kPublicBusy);
  }
  if (req.monitor >= monitors.size()) return std::string(host_text::kScreenGone);
  const auto& m = monitors[req.monitor];
  // For a portrait screen the path caps are swapped: the own-relay cap of 1920 × 1080 becomes 1080
  // × 1920.
  const bool portrait = m.rect.h > m.rect.w;
  uint32_t box_w = req.max_width, box_h = req.max_height;
  uint32_t fps = req.max_fps;
  auto cap = [&](uint32_t w, uint32_t h, uint32_t rate) {
    if (portrait) std::swap(w, h);
    box_w = std::min(box_w, w);
    box_h = std::min(box_h, h);
    fps = std::min(fps, rate);
  };
  if (prof == Profile::OwnRelay) cap(1920, 1080, 30);
  if (prof == Profile::PublicRelay) cap(1280, 720, 15);

  // A non-positive, NaN or infinite scale counts as 1.0, and negative rectangle sides count as 0.
  const double scale = (m.scale > 0 && std::isfinite(m.scale)) ? double(m.scale) : 1.0;
  const double px_w = std::round(double(std::max(m.rect.w, 0)) * scale);
  const double px_h = std::round(double(std::max(m.rect.h, 0)) * scale);
  if (px_w < 1 || px_h < 1 || box_w == 0 || box_h == 0) return std::string(host_text::kCannotSendSize);
  // The factor never exceeds 1, so a small screen is never scaled up. For example, 2560 × 1440 at
  // scale 1 in a 1920 × 1080 box gives min(0.75, 0.75, 1) = 0.75, which yields 1920 × 1080.
  const double factor = std::min({double(box_w) / px_w, double(box_h) / px_h, 1.0});
  // `& ~1u` rounds down to an even size, so 1365 becomes 1364.
  const uint32_t width = clamp_u32(std::floor(px_w * factor)) & ~1u;
  const uint32_t height = clamp_u32(std::floor(px_h * factor)) & ~1u;
  // A side that floors to 1 pixel becomes 0 after even rounding and is refused here.
  if (width == 0 || height == 0) return std::string(host_text::kCannotSendSize);
  // Capping at 255 before the narrowing keeps a request of 300 fps from wrapping to 44.
  MirrorPlan plan{width, height, protocol::mirror_fps(uint8_t(std::min<uint32_t>(fps, 255))),
                  protocol::mirror_detail(req.detail)};
  return std::pair{prof, plan};
}

// This only updates an existing record. If the stream was stopped in the meantime, the plan is
// dropped and no record is created.
void Host::adopt(const std::string& peer, uint32_t monitor, const MirrorPlan& plan) {
  auto it = streams_.find({peer, monitor});
  if (it != streams_.end()) it->second.plan = plan;
}

std::optional<Profile> Host::profile_for(const std::string& peer, uint32_t monitor) const {
  auto it = streams_.find({peer, monitor});
  if (it == streams_.end()) return std::nullopt;
  return it->second.profile;
}

const HostStream* Host::stream(const std::string& peer, uint32_t monitor) const {
  auto it = streams_.find({peer, monitor});
  return it == streams_.end() ? nullptr : &it->second;
}

bool Host::stop(const std::string& peer, uint32_t monitor) { return streams_.erase({peer, monitor}) > 0; }

// The map orders keys by peer, then screen, so `lower_bound({peer, 0})` lands on the peer's first
// stream. The loop stops at the first key of another peer, and screens come out in ascending
// order.
std::vector<uint32_t> Host::streams_to(const std::string& peer) const {
  std::vector<uint32_t> out;
  for (auto it = streams_.lower_bound({peer, 0}); it != streams_.end() && it->first.first == peer; ++it)
    out.push_back(it->first.second);
  return out;
}

bool Host::has_stream_to(const std::string& peer) const {
  auto it = streams_.lower_bound({peer, 0});
  return it != streams_.end() && it->first.first == peer;
}

// The peer's ask goes at once, without the grace `settle` gives to an ask whose stream ended.
std::vector<uint32_t> Host::forget(const std::string& peer) {
  privacy_asks_.erase(peer);
  auto out = streams_to(peer);
  for (uint32_t m : out) streams_.erase({peer, m});
  return out;
}

// Switching off always succeeds, even for a peer with no ask. A new or repeated ask starts with no
// timestamp, which restarts any grace already running.
std::optional<PrivacyRefusal> Host::ask_privacy(const std::string& peer, bool on, bool allowed) {
  if (!on) {
    privacy_asks_.erase(peer);
    return std::nullopt;
  }
  if (!allowed) return PrivacyRefusal::NotAllowed;
  if (!has_stream_to(peer)) return PrivacyRefusal::NotWatching;
  if (brought_back_) return PrivacyRefusal::BroughtBack;
  privacy_asks_[peer] = std::nullopt;
  return std::nullopt;
}

// Marks a curtain that is still up as switched off, so its coming Down reports `watching_ended`
// false.
void Host::privacy_off() {
  privacy_asks_.clear();
  if (curtain_) switched_off_ = true;
}

// `brought_back_` keeps the curtain down and refuses new asks until `settle` sees no asks and no
// streams at all.
void Host::bring_back() {
  if (!curtain_) return;
  brought_back_ = true;
  switched_off_ = true;
}

// Grace example: the stream ends, and the first `settle` at 10000 stamps `since`. At 14999 the
// elapsed 4999 is not above `kGraceMs`, so the ask holds. At 15000 the elapsed 5000 is above it,
// so the ask goes. A clock that moves backwards counts as 0 elapsed.
CurtainChange Host::settle(uint64_t now_ms) {
  for (auto it = privacy_asks_.begin(); it != privacy_asks_.end();) {
    auto& since = it->second;
    if (has_stream_to(it->first)) {
      since.reset();
    } else if (!since) {
      since = now_ms;
    } else if ((now_ms > *since ? now_ms - *since : 0) > kGraceMs) {
      it = privacy_asks_.erase(it);
      continue;
    }
    ++it;
  }
  std::vector<std::string> wanted;
  // This is the only place `brought_back_` clears.
  if (privacy_asks_.empty() && streams_.empty()) {
    brought_back_ = false;
  } else if (!privacy_asks_.empty() && !brought_back_) {
    for (const auto& [peer, since] : privacy_asks_) wanted.push_back(peer);
  }
  if (!wanted.empty()) {
    // `wanted` follows the map's peer order, so the same set of askers compares equal and gives
    // Unchanged.
    if (curtain_ && *curtain_ == wanted) return {};
    curtain_ = wanted;
    return {CurtainChange::Kind::Up, std::move(wanted), false};
  }
  // With no curtain up, a flag from `privacy_off` or `bring_back` is cleared so a later Down is
  // not misreported.
  if (!curtain_) {
    switched_off_ = false;
    return {};
  }
  curtain_.reset();
  // `watching_ended` is true only when neither `privacy_off` nor `bring_back` flagged this
  // curtain.
  const bool switched = std::exchange(switched_off_, false);
  return {CurtainChange::Kind::Down, {}, !switched};
}

}  // namespace marrowvane_core::video
