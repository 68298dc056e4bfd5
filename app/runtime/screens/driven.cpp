// This computer as another computer's screen (screen_roles.h): which computer it serves, the
// choice kept in the settings, the switch between a new screen and one of the driver's own
// screens, the answer to an invitation, and keeping the display on while a new screen shows.
#include <algorithm>

#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/log.h"

namespace marrowvane::runtime {

namespace driven {

namespace log = mc::log;

// driver_asks grows on every call, even when the peer repeats or is nobody.
void note_driver_asked(SharedState& s, const std::optional<std::string>& peer) {
  auto status = s.feed.status.lock();
  status->driver_asked = peer;
  status->driver_asks += 1;
}

// Returns early when the setting already matches, so an unchanged choice never reaches
// update_config.
void update_config_for_screens(SharedState& s, const std::optional<std::string>& peer) {
  if (s.config.lock()->screen_for == peer) return;
  update_config(s, [&](mc::config::Config& c) { c.screen_for = peer; });
}

// Asking for the current driver again turns it off through the nobody branch. A new driver first
// stops the watch of the old one, then is noted and kept in the settings before extend::extend
// runs. Nobody, when there is no driver, only refreshes keep-awake and monitors; nobody, when
// there is a driver, stops the watch.
void set_driver(SharedState& s, const std::optional<std::string>& peer) {
  const std::optional<std::string> current = s.feed.status.lock()->driver;
  if (peer) {
    const std::string& p = *peer;
    if (current == p) {
      log::info(kLog, "no longer a screen for {}", peer_name(s, p));
      set_driver(s, std::nullopt);
      return;
    }
    if (current) watch_seam::stop_watching(s);
    log::info(kLog, "being a screen for {}", peer_name(s, p));
    note_driver_asked(s, p);
    update_config_for_screens(s, p);
    extend::extend(s, p);
    return;
  }
  note_driver_asked(s, std::nullopt);
  update_config_for_screens(s, std::nullopt);
  if (!current) {
    update_keep_awake(s);
    driven::refresh_local_monitors(s);
    return;
  }
  log::info(kLog, "being nobody's screen");
  watch_seam::stop_watching(s);
}

// Candidates are peers that extend and are connected directly.
void next_driver(SharedState& s) {
  std::vector<std::pair<std::string, std::string>> able;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine)
      for (const auto& [id, info] : (*engine)->peers)
        if (info.extending) able.emplace_back(info.name, id);
  }
  std::optional<std::string> current;
  {
    auto status = s.feed.status.lock();
    std::erase_if(able, [&](const auto& c) {
      auto it = status->connected.find(c.second);
      return it == status->connected.end() || it->second.direct != true;
    });
    current = status->driver;
  }
  // By name, then by id: asked again and again it walks through them, then to nobody.
  std::sort(able.begin(), able.end());
  std::optional<std::string> next;
  auto at = std::find_if(able.begin(), able.end(), [&](const auto& c) { return c.second == current; });
  // Example with A (id a) and B (id b): no driver gives a, a gives b, b gives nobody, and a driver
  // not among them gives a.
  if (current && at != able.end()) {
    if (std::next(at) != able.end()) next = std::next(at)->second;
  } else if (!able.empty()) {
    next = able.front().second;
  }
  set_driver(s, next);
}

// Returns without change when the peer is already the driver, so a repeated invite does not turn
// it off through set_driver.
void on_asked_to_be_screen(SharedState& s, const std::string& p) {
  bool decode = true;
  {
    auto status = s.feed.status.lock();
    if (status->driver == p) return;
    decode = status->screen_decode.kind != ipc::Readiness::Kind::Unsupported;
  }
  if (!decode) {
    log::info(kLog, "{} asked for this computer as a screen, which cannot show one", peer_name(s, p));
    return;
  }
  // A window of this program or a served window is enough; with neither, the invite is only
  // logged.
  if (!s.with_window.load() && s.feed.served_windows.load() == 0) {
    log::info(kLog, "{} asked for this computer as a screen, which has no window to show one", peer_name(s, p));
    return;
  }
  log::info(kLog, "{} asked for this computer as a screen", peer_name(s, p));
  set_driver(s, p);
}

void forget_own_screen_return(SharedState& s) {
  s.roles->own_screen_return.lock()->reset();
  s.feed.status.lock()->mirror_asked.reset();
}

// Indexes the monitors, or the shared screens when there are no monitors; an index past the end
// gives nothing.
std::optional<mc::device::Monitor> monitor_at(const mc::device::DeviceInfo& info, uint32_t index) {
  const auto& list = info.monitors.empty() ? info.shared_screens : info.monitors;
  if (index >= list.size()) return std::nullopt;
  return list[index];
}

// Extend asks for a new screen of p unless one is already shown or asked for. Mirror drops a
// pending extend ask for p and clears the screen setting. It then either ends a new screen of p
// and stores which of p's own screens to return to, or starts watching monitor n unless that
// monitor is already watched.
void show_as(SharedState& s, const std::string& p, const ipc::Show& show) {
  // An earlier error is cleared; only a fresh one is set below.
  s.feed.status.lock()->watch_error.reset();
  const auto w = watch_seam::facts(s);
  const bool shows_new_of_p = w && w->peer == p && w->made;
  const auto set_error = [&](std::optional<std::string> why) {
    if (why) s.feed.status.lock()->watch_error = std::move(why);
  };
  if (show.kind == ipc::Show::Kind::Extend) {
    forget_own_screen_return(s);
    const bool asked = *s.roles->extend_asked.lock() == p;
    if (!shows_new_of_p && !asked) {
      log::info(kLog, "showing {} as a new screen", peer_name(s, p));
      update_config_for_screens(s, p);
      set_error(ask_for_new_screen(s, p));
    }
  } else {
    const uint32_t n = show.mirror;
    {
      auto asked = s.roles->extend_asked.lock();
      if (*asked == p) asked->reset();
    }
    update_config_for_screens(s, std::nullopt);
    if (shows_new_of_p) {
      std::optional<mc::device::Monitor> left;
      {
        auto engine = s.pointer.engine.lock();
        if (*engine)
          if (auto it = (*engine)->peers.find(p); it != (*engine)->peers.end()) left = monitor_at(it->second, w->monitor);
      }
      log::info(kLog, "showing {} as one of its own screens again", peer_name(s, p));
      const uint32_t m = w->monitor;
      // Example with the new screen at m = 2: n = 2 gives 0, n = 3 gives 2 and n = 1 gives 1, so
      // indexes above m drop by one.
      const uint32_t index = n == m ? 0 : n > m ? n - 1 : n;
      *s.roles->own_screen_return.lock() = OwnScreenReturn{p, std::move(left), s.now(), index};
      s.feed.status.lock()->mirror_asked = p;
      watch_seam::end_watching(s, std::string(mc::protocol::screen_text::kSwitched));
    } else if (!(w && w->peer == p && w->monitor == n)) {
      forget_own_screen_return(s);
      set_error(watch_seam::start_watch(s, p, n, false));
    }
  }
  update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

// The driver shown is the pending extend ask, or else the peer whose new screen is watched.
// Through the atomic exchange, the platform is told only when keeping the display on flips; the
// status is marked changed every time.
void update_keep_awake(SharedState& s) {
  const std::optional<std::string> asked = *s.roles->extend_asked.lock();
  const auto w = watch_seam::facts(s);
  auto watching = watch_seam::record(s);
  const bool showing_new = w && w->made && w->started;
  std::optional<std::string> driver = asked;
  if (!driver && w && w->made) driver = w->peer;
  {
    auto status = s.feed.status.lock();
    status->watching = std::move(watching);
    status->driver = std::move(driver);
  }
  const bool want = showing_new && s.keep_awake.load();
  if (s.roles->keeping_display_on.exchange(want) != want) {
    log::info(kLog, "{} the display on while it shows a screen", want ? "keeping" : "no longer keeping");
    s.platform->keep_display_on(want);
  }
  changed(s);
}

}  // namespace driven

// True when the message is a screen-role kind and was handed on; any other kind is left for other
// handlers.
bool on_screen_role_message(SharedState& s, const std::string& from, const mc::protocol::Message& m) {
  using Kind = mc::protocol::Message::Kind;
  switch (m.kind()) {
    case Kind::ExtendRequest: extend::on_extend_request(s, from, *m.get_if<Kind::ExtendRequest>()); return true;
    case Kind::ExtendReady: driven::on_extend_ready(s, from, m.get_if<Kind::ExtendReady>()->monitor); return true;
    case Kind::ExtendRefused: driven::on_extend_refused(s, from, m.get_if<Kind::ExtendRefused>()->reason); return true;
    case Kind::ExtendInvite: driven::on_asked_to_be_screen(s, from); return true;
    case Kind::PrivacyRequest: privacy::on_privacy_request(s, from, m.get_if<Kind::PrivacyRequest>()->on); return true;
    default: return false;
  }
}

// True only for the five request types handled here; any other type returns false.
bool on_screen_role_request(SharedState& s, const ipc::Request& request) {
  using R = ipc::Request;
  return std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::ShowAs>) {
          driven::show_as(s, r.peer, r.show);
        } else if constexpr (std::is_same_v<T, R::Extend>) {
          extend::extend(s, r.value);
        } else if constexpr (std::is_same_v<T, R::InviteExtend>) {
          extend::invite_extend(s, r.value);
        } else if constexpr (std::is_same_v<T, R::SetViewMonitor>) {
          driven::set_view_monitor(s, r.value);
        } else if constexpr (std::is_same_v<T, R::SetViewBare>) {
          driven::set_view_bare(s, r.value);
        } else {
          return false;
        }
        return true;
      },
      request.value);
}

}  // namespace marrowvane::runtime
