// The video host: the sending computer's ledger of its screen streams (peer, screen, request,
// plan, profile) and of its watchers' blackout asks. Plain bookkeeping under its owner's lock:
// it never touches the network, the encoder or the screens, and none of its calls blocks.
//
// A stream's plan follows from the watcher's limits, the screen's pixel size and the path: a
// direct path is limited by the watcher alone, the user's own relay caps at 1920 × 1080 and
// 30 fps, the public meeting point at 1280 × 720 and 15 fps, and only one stream at a time may
// go through the public meeting point. A blackout is held while its watcher watches, with a
// grace of 5 s after its stream ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/device.h"
#include "core/protocol/screen.h"
#include "core/video/plan.h"

namespace marrowvane_core::video {

// How a stream reaches its watcher.
enum class Profile : uint8_t { Direct = 0, OwnRelay = 1, PublicRelay = 2 };
std::string_view profile_name(Profile p);

namespace host_text {
inline constexpr std::string_view kNotShared = protocol::screen_text::kNotShared;
inline constexpr std::string_view kCannotCapture = "This computer cannot send a picture of its screen.";
inline constexpr std::string_view kPublicBusy = "That computer is already sending a screen through the public meeting point.";
inline constexpr std::string_view kScreenGone = protocol::screen_text::kScreenGone;
inline constexpr std::string_view kCannotSendSize = protocol::screen_text::kCannotSendSize;
}  // namespace host_text

// A plan, or the refusal sent to the watcher.
template <class T>
using OrRefusal = std::variant<T, std::string>;

enum class PrivacyRefusal : uint8_t { NotAllowed, NotWatching, BroughtBack };

struct CurtainChange {
  enum class Kind : uint8_t { Unchanged, Up, Down };
  Kind kind = Kind::Unchanged;
  // Up: everyone the screens are blacked out for now, by peer id.
  std::vector<std::string> holders;
  // Down: the blackout ended with its watching rather than being switched off.
  bool watching_ended = false;
};

struct HostStream {
  protocol::body::MirrorRequest request;
  MirrorPlan plan;
  Profile profile = Profile::Direct;
};

class Host {
 public:
  using Key = std::pair<std::string, uint32_t>;
  using Monitors = std::vector<device::Monitor>;

  // The plan to start a stream with, recorded under (peer, request.monitor); or the refusal.
  OrRefusal<MirrorPlan> request(const std::string& peer, const protocol::body::MirrorRequest& req,
                                const Monitors& monitors, bool sharing, bool can_capture,
                                const OrRefusal<Profile>& profile);
  // The profile and plan a stream would get now; records nothing.
  OrRefusal<std::pair<Profile, MirrorPlan>> decide(const Key& key, const protocol::body::MirrorRequest& req,
                                                    const Monitors& monitors, const OrRefusal<Profile>& profile) const;
  // The plan the capture really runs at.
  void adopt(const std::string& peer, uint32_t monitor, const MirrorPlan& plan);
  std::optional<Profile> profile_for(const std::string& peer, uint32_t monitor) const;
  bool stop(const std::string& peer, uint32_t monitor);
  std::vector<uint32_t> streams_to(const std::string& peer) const;
  bool has_stream_to(const std::string& peer) const;
  // The peer went: its asks and streams go; the screens it was sent.
  std::vector<uint32_t> forget(const std::string& peer);
  // A stored stream's record, or none.
  const HostStream* stream(const std::string& peer, uint32_t monitor) const;
  const std::map<Key, HostStream>& streams() const { return streams_; }

  std::optional<PrivacyRefusal> ask_privacy(const std::string& peer, bool on, bool allowed);
  // The peer's blackout ask is held.
  bool asks_privacy(const std::string& peer) const { return privacy_asks_.contains(peer); }
  void privacy_off();
  // Somebody at this computer brought its screens back.
  void bring_back();
  CurtainChange settle(uint64_t now_ms);
  const std::optional<std::vector<std::string>>& curtain() const { return curtain_; }

 private:
  std::optional<std::vector<std::string>> curtain_;
  std::map<Key, HostStream> streams_;
  // Askers, with the time each was first seen without a stream.
  std::map<std::string, std::optional<uint64_t>> privacy_asks_;
  bool brought_back_ = false;
  bool switched_off_ = false;
};

}  // namespace marrowvane_core::video
