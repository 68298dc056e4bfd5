/*
 * Drives the main window frame by frame from the core's View, plus the helpers it needs:
 * screenshot files, the screenshot delay, and the title and first size of a watch window. `logic`
 * handles state that does not draw: new screen and update asks, the tray, close requests, pointer
 * following and config commits. `draw` lays out the header, side and page panels, then the
 * separate watch and report windows, dropped files and the test hooks. Asks are noticed by
 * comparing the status's counters (`driver_asks`, `update_asks`) with the last value seen, so each
 * ask is acted on once. `TrayInbox` collects tray clicks under its mutex and the frame drains
 * them, so handlers can run on any thread.
 */
#include "app/window/frame.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>

#include "app/core_handle.h"
#include "app/texts/refusals.h"
#include "app/tray/tray_menu.h"
#include "app/ui/demo_rows.h"
#include "app/ui/headless.h"
#include "app/ui/icon.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/ui/views/computers.h"
#include "app/ui/views/header.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/setup.h"
#include "app/ui/watch/frame_slot.h"
#include "app/ui/watch/place.h"
#include "app/window/gl_window.h"
#include "core/geometry/rect.h"
#include "core/log.h"

namespace marrowvane::frame {

namespace mc = marrowvane_core;
namespace native = marrowvane_platform::tray;
using R = ipc::Request;

namespace {

constexpr std::string_view kUiTarget = "marrowvane::ui";

// Maps 0–255 channels to the 0–1 floats the toolkit takes: 255 gives 1.0 and 128 gives about
// 0.502.
ImVec4 colour(ui::Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

uint32_t whole_pixels(float v) { return mc::geometry::saturate<uint32_t>(v); }

// Showing a file in its folder or opening a folder goes through the settings page's opener,
// which waits for the desktop's answer off the window's thread and logs a failure.
std::function<void(const std::filesystem::path&)> opener_of(const ui::App& app) {
  // With no opener on the settings page the result is an empty function, and the header and report
  // hooks receive it empty.
  if (!app.settings.open) return {};
  // The lambda holds its own copy of the opener and passes it the path as a string.
  return [open = app.settings.open](const std::filesystem::path& path) { open(path.string()); };
}

ui::ReportHooks report_hooks(ui::App& app) {
  // The opener's answer comes back through the settings page's state, as "Show the log"'s does.
  auto failure = [state = &app.settings](const std::filesystem::path& path) -> std::optional<std::string> {
    // Answers are gathered first so the check sees what the opener has reported up to now.
    state->take_open_answers();
    // An error counts only when it names this same path. A failure to open some other path gives
    // no error here.
    if (state->open_error && state->open_error->first == path.string()) return state->open_error->second;
    return std::nullopt;
  };
  // The clipboard call needs a null-terminated string, which a string_view does not guarantee, so
  // the text is copied into a std::string first.
  return {opener_of(app), [](std::string_view text) { ImGui::SetClipboardText(std::string(text).c_str()); },
          std::move(failure)};
}

// A panel is a borderless window at a fixed place, filled with the look's panel colour unless
// the display was cleared to it already.
bool begin_panel(const char* name, ImVec2 at, ImVec2 size, ImVec2 pad_lt, ImVec2 pad_rb, bool resizable,
                 bool on_cleared) {
  // The position is set every frame, so the panel stays where the layout puts it. The size is set
  // only for fixed panels, so a resizable panel keeps what the user dragged it to.
  ImGui::SetNextWindowPos(at, ImGuiCond_Always);
  if (!resizable) ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(ui::palette().panel));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
  // The toolkit pads both sides alike; the larger pad stands and the rest is made up inside.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(std::max(pad_lt.x, pad_rb.x), std::max(pad_lt.y, pad_rb.y)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (!resizable) flags |= ImGuiWindowFlags_NoResize;
  if (on_cleared) flags |= ImGuiWindowFlags_NoBackground;
  // A panel is resized by its edge; the toolkit's corner grip would be a triangle over its content.
  for (const ImGuiCol grip : {ImGuiCol_ResizeGrip, ImGuiCol_ResizeGripHovered, ImGuiCol_ResizeGripActive})
    ImGui::PushStyleColor(grip, ImVec4(0, 0, 0, 0));
  // The toolkit expects End after every Begin, whatever Begin returns. Each caller of this
  // function calls ImGui::End itself, outside the `if`.
  const bool open = ImGui::Begin(name, nullptr, flags);
  // Begin reads the style when it is called, so the pushes can be undone right after it. The
  // counts must match the pushes: three style vars (padding, rounding, border size) and five
  // colours (background, border and the three grip colours).
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(5);
  return open;
}

}  // namespace

void TrayInbox::icon_clicked() {
  // Called by the tray handlers. Several icon clicks between two frames merge into one.
  std::lock_guard lock(mu_);
  clicked_ = true;
}
void TrayInbox::item_clicked(std::string id) {
  std::lock_guard lock(mu_);
  // Every menu click is kept, in the order it came.
  items_.push_back(std::move(id));
}
bool TrayInbox::take_icon_click() {
  std::lock_guard lock(mu_);
  // Reading also clears the flag, so each click is handled once.
  return std::exchange(clicked_, false);
}
std::vector<std::string> TrayInbox::take_items() {
  std::lock_guard lock(mu_);
  // The queue is handed over whole and left empty for the clicks that follow.
  return std::exchange(items_, {});
}

// Writes a decimal header "width height\n" and then the raw RGBA bytes, four per pixel.
mc::Status write_screenshot(const std::filesystem::path& path, uint32_t width, uint32_t height,
                            const std::vector<uint8_t>& rgba) {
  // The size is worked out in size_t, so a 2×3 picture must bring exactly 24 bytes, or nothing is
  // written.
  if (rgba.size() != static_cast<size_t>(width) * height * 4) return mc::fail("the picture's size does not match its pixels");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return mc::failf("could not open {}: {}", path.string(), std::strerror(errno));
  const std::string head = fmt::format("{} {}\n", width, height);
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  // A 0×0 picture writes only the header.
  if (ok && !rgba.empty()) ok = std::fwrite(rgba.data(), 1, rgba.size(), f) == rgba.size();
  // The close result is checked as well, because buffered bytes can still fail to reach the file
  // when it closes.
  const int closed = std::fclose(f);
  if (!ok || closed != 0) return mc::failf("could not write {}", path.string());
  return {};
}

// Reads the delay in seconds: an optional leading '+', then decimal digits only. "+12" gives 12
// and "0" gives 0. No text, "", "+", "12s" or a negative number fall back to 6.
uint64_t screenshot_delay(std::optional<std::string_view> text) {
  constexpr uint64_t kDefault = 6;
  if (!text) return kDefault;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Stops before v * 10 + d could pass the largest uint64_t. A number that would overflow falls
    // back to the default instead of wrapping.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  return v;
}

// A peer missing from the engine gets a generic title. Otherwise the title is the peer's name and
// the screen label, and also the stream's width, height and rate when the status watches exactly
// this peer and screen and has a plan.
std::string watch_window_title(const ipc::View& view, const std::string& peer, std::optional<uint32_t> screen) {
  auto it = view.engine.peers.find(peer);
  if (it == view.engine.peers.end()) return "Marrowvane screen";
  // Screens are counted from 1 in the title. The index is widened first so that adding 1 cannot
  // wrap a uint32_t.
  const std::string label = screen ? fmt::format("Screen {}", uint64_t{*screen} + 1) : std::string("New screen");
  const auto& w = view.status.watching;
  // No screen is compared as UINT32_MAX, the number the status uses for a watch of a new screen.
  const uint32_t number = screen.value_or(UINT32_MAX);
  if (w && w->peer == peer && w->monitor == number && w->plan)
    return fmt::format("{} \u2014 {} \u00b7 {}\u00d7{} \u00b7 {} fps", it->second.name, label, w->plan->width,
                       w->plan->height, w->plan->fps);
  return fmt::format("{} \u2014 {}", it->second.name, label);
}

// A saved place for this peer and screen wins when it is at least 420×300, has a positive scale
// and its centre lies on one of this computer's monitors. Otherwise the size comes from the
// display, in the peer screen's shape, with no position.
WatchWindowSize watch_window_size(const ipc::View& view, const std::string& peer, std::optional<uint32_t> screen,
                                  std::optional<std::pair<float, float>> display) {
  constexpr float kMinW = 420, kMinH = 300;
  if (screen) {
    auto it = view.config.watch_places.find(mc::config::watch_place_key(peer, *screen));
    if (it != view.config.watch_places.end()) {
      const auto& p = it->second;
      const auto& screens = view.engine.local.monitors;
      // With no local monitors known, any saved place counts as on screen.
      bool on_screen = screens.empty();
      for (const auto& m : screens) {
        const double f = m.scale > 0 ? m.scale : 1;
        // The saved centre is divided by the monitor's scale before it is compared with the
        // monitor's rectangle. For x=100, w=800, scale 1 on a monitor of scale 2: (100 + 400) / 2
        // = 250.
        const double cx = (p.x + double(p.w) * p.scale * 0.5) / f, cy = (p.y + double(p.h) * p.scale * 0.5) / f;
        const auto& r = m.rect;
        if (cx >= r.x && cx < double(r.x) + r.w && cy >= r.y && cy < double(r.y) + r.h) on_screen = true;
      }
      if (p.w >= kMinW && p.h >= kMinH && p.scale > 0 && on_screen)
        return {p.w, p.h, std::pair{p.x, p.y}};
    }
  }
  double w = 960, h = 620;
  if (display && display->first > 0 && display->second > 0) {
    // Three quarters of the display: 1920×1080 gives 1440×810.
    w = display->first * 0.75;
    h = display->second * 0.75;
  }
  std::optional<std::pair<double, double>> shape;
  if (screen) {
    auto it = view.engine.peers.find(peer);
    if (it != view.engine.peers.end() && *screen < it->second.monitors.size()) {
      const auto& r = it->second.monitors[*screen].rect;
      if (r.w > 0 && r.h > 0) shape = std::pair{double(r.w), double(r.h)};
    }
  }
  if (shape) {
    // The window takes the remote screen's shape inside that box. For 1280×1024 (aspect 1.25) in
    // 1440×810: h = min(1152, 810) = 810 and w = 1012.5, rounded to 1013.
    const double aspect = shape->first / shape->second;
    h = std::min(w / aspect, h);
    w = h * aspect;
  } else {
    // Without a known screen shape the default never grows past 960×620, even on a large display.
    w = std::min(w, 960.0);
    h = std::min(h, 620.0);
  }
  // The minimums are applied last, so a small display still gets at least 420×300, even if the
  // shape is lost.
  w = std::max(w, double{kMinW});
  h = std::max(h, double{kMinH});
  return {static_cast<float>(std::round(w)), static_cast<float>(std::round(h)), std::nullopt};
}

Frame::Frame(std::shared_ptr<CoreHandle> core, std::shared_ptr<ui::App> app, TrayMaker make_tray, Instant made)
    : core_(std::move(core)),
      app_(std::move(app)),
      make_tray_(std::move(make_tray)),
      made_(made) {}

Frame::~Frame() = default;

bool Frame::has_tray() const { return tray_host_ != nullptr; }

void Frame::send(ipc::Request r) { core_->send(std::move(r)); }

void Frame::logic(WindowCommands& window, Instant now, uint64_t wall_ms) {
  auto& app = *app_;
  // 1. The View of this frame.
  core_->taking_view();
  core_->refresh_view();
  auto view_ptr = core_->view();
  const ipc::View& view = *view_ptr;
  app.now_ms = wall_ms;

  // 2. First frame with a View from the core.
  if (!started_ && core_->view_arrived()) {
    // These happen once, on the first frame that has a View from the core.
    started_ = true;
    if (!app.wizard) ui::start_setup(app, view, app.core_here, app.welcome);
    // Counting from the first View's number means an update ask made before the window opened does
    // not pop up the settings page.
    update_asks_seen_ = view.status.update_asks;
    app.watch_in_own_window = view.config.watch_window;
    app.edits = ui::TypedEdits::from(view.config);
  }

  screen_asks(window, view);
  update_asks(window, view, now);

  // 5. The computer name, half a second after the last key.
  ui::ConfigLink link{[this]() -> const mc::config::Config& { return config_now(); },
                      [this](const std::function<void(mc::config::Config&)>& edit) { change_config(edit); }};
  ui::commit_name_after_pause(app.edits, link, now);

  // 6. The core follows the pointer live only while the layout editor shows.
  const bool live = window.visible_on_screen() && app.page == ui::Page::Layout && !app.wizard;
  // exchange returns the old value, so LivePointer is sent only when the condition flips. Going
  // false→true sends {true} once, not on every frame.
  if (std::exchange(live_pointer_sent_, live) != live) send(R::LivePointer{live});

  // 7. At least one frame a second.
  window.redraw_within(std::chrono::seconds(1));

  // 8. Asks from the desktop.
  if (std::exchange(settings_requested_, false)) {
    app.page = ui::Page::Settings;
    window.bring_to_front();
  }
  if (std::exchange(reopen_requested_, false)) window.bring_to_front();

  // 9, 10. The tray and its clicks.
  tray_once();
  if (tray_host_) tray_actions(window, view);

  // 11. The core hears that the user works in the window at most every 30 seconds.
  if (window.focused() || app.report) {
    // When the window is not in use, the last time is cleared, so the next frame in use sends at
    // once.
    if (!window_in_front_at_ || now - *window_in_front_at_ >= kInFrontEvery) {
      send(R::WindowInFront{});
      window_in_front_at_ = now;
    }
  } else {
    window_in_front_at_.reset();
  }

  // 12. The core quits to update, or the settings page's "Quit" was pressed: the window goes.
  if ((view.status.quitting_for_update || app.settings.closing) && !closing_) {
    // `closing_` makes the commit and close happen once, even though `quitting_for_update` stays
    // set in the later Views.
    closing_ = true;
    commit_typed();
    window.close();
  }

  // 13. The close button hides (or minimises) the window; the program keeps running.
  if (window.take_close_request()) {
    // Any recording is stopped and typed edits are committed before the window goes out of sight.
    cancel_recording();
    commit_typed();
    if (!closing_) {
      if (has_tray() && tray_host_->shown()) {
        // The window hides only while a tray icon shows. Without one, a hidden window would have
        // nothing left to bring it back, so it is minimised instead.
        window.hide();
      } else {
        window.minimise();
      }
    } else {
      // Once closing, the close button really closes the window.
      window.close();
    }
  }

  // 14. The tray menu follows the View.
  if (tray_menu_) tray_menu_->update(view_ptr, now, wall_ms);
}

const mc::config::Config& Frame::config_now() {
  // The View is kept in `held_view_`, so the returned reference stays valid after the handle takes
  // a newer View.
  held_view_ = core_->view();
  return held_view_->config;
}

void Frame::change_config(const std::function<void(mc::config::Config&)>& edit) {
  auto changed = core_->view()->config;
  // The edit is tried on a copy first. An edit that changes nothing, such as setting the same
  // value every frame, sends nothing.
  edit(changed);
  if (changed == core_->view()->config) return;
  // Through the handle, whose View takes the change at once, as the settings page's edits do.
  core_->change_config(edit);
}

void Frame::cancel_recording() {
  // Only a recording that runs is cancelled: the request would otherwise go out every frame.
  // The settings page keeps the action it records; leaving the page or the window ends it, or
  // the core would take the next keys pressed anywhere as that action's chord.
  const bool on_page = std::exchange(app_->settings.recording, std::nullopt).has_value();
  // With nothing recording on either side, the core is not asked. Without this return, the ask
  // would go out on every frame that does not show the settings page.
  if (!std::exchange(recording_, false) && !on_page) return;
  core_->cancel_recording();
}

void Frame::commit_typed() {
  ui::ConfigLink link{[this]() -> const mc::config::Config& { return config_now(); },
                      [this](const std::function<void(mc::config::Config&)>& edit) { change_config(edit); }};
  ui::commit_edits(app_->edits, link);
}

void Frame::stop_watching() {
  // No watch means nothing to stop, so StopWatching is not sent again on later frames.
  if (!app_->watched) return;
  app_->watched.reset();
  app_->watch.frame = {};
  // The last decoded picture is dropped from both the page and the shared slot, so a later watch
  // cannot show a stale frame.
  core_->frame_slot()->clear();
  watch_state_ = {};
  send(R::StopWatching{});
  // The watch page has nothing left to show, so the layout page takes its place.
  if (app_->page == ui::Page::Watch) app_->page = ui::Page::Layout;
}

void Frame::screen_asks(WindowCommands& window, const ipc::View& view) {
  const auto& s = view.status;
  // A pending ask ends in one of two ways: the driver shows up and the watch starts, or a watch
  // error arrives and the wait is dropped.
  if (driven_waiting_) {
    if (s.driver) {
      driven_started_ = true;
      driven_waiting_ = false;
    } else if (s.watch_error) {
      driven_waiting_ = false;
    }
  }
  // The counter changes once per ask or end of ask. An unchanged counter means there is nothing
  // new to handle.
  if (s.driver_asks == driver_asks_seen_) return;
  driver_asks_seen_ = s.driver_asks;
  // A new count with no asker means the ask was withdrawn. The watch stops, unless the status
  // still reports one running.
  if (!s.driver_asked) {
    driven_started_ = false;
    driven_waiting_ = false;
    if (!s.watching) stop_watching();
    return;
  }
  auto& app = *app_;
  app.watched = *s.driver_asked;
  app.watch.frame = {};
  // The watched screen opens in its own window or on the watch page, following the user's setting.
  if (app.watch_in_own_window) {
    watch_window_open_ = true;
    if (!window.visible_on_screen()) window.bring_to_front();
  } else {
    app.page = ui::Page::Watch;
    window.bring_to_front();
  }
  if (s.driver) {
    driven_started_ = true;
  } else {
    // The driver is not there yet. The next frames wait for it at the top of this function.
    driven_waiting_ = true;
  }
}

void Frame::update_asks(WindowCommands& window, const ipc::View& view, Instant now) {
  const auto& s = view.status;
  if (s.update_asks != update_asks_seen_) {
    update_asks_seen_ = s.update_asks;
    // Each new ask starts a wait with its time. The asker's name is taken from the status, with a
    // fallback when none is given.
    update_ask_ = UpdateAsk{s.update_asked_by.value_or("Another computer"), now};
  }
  if (!update_ask_) return;
  // An ask that stays unanswered longer than kUpdateAskWait is dropped without showing anything.
  if (now - update_ask_->at > kUpdateAskWait) {
    update_ask_.reset();
    return;
  }
  using K = ipc::State::Kind;
  const auto k = s.update.kind;
  // Only once the updater has an update found, ready or being worked on is the settings page
  // shown, with the asker's name, and the ask is used up.
  if (k == K::Found || k == K::Ready || k == K::Working) {
    update_asked_by_ = std::move(update_ask_->asker);
    update_ask_.reset();
    reveal_update_ = true;
    app_->page = ui::Page::Settings;
    window.bring_to_front();
  }
}

void Frame::tray_once() {
  // The tray is attempted only on the first call, even when that attempt fails.
  if (std::exchange(tray_tried_, true) || !make_tray_) return;
  // The handlers keep only a weak pointer to the inbox, so a click after the frame is gone records
  // nothing. It still wakes the window, so a click is handled without waiting for the next redraw.
  std::weak_ptr<TrayInbox> inbox = inbox_;
  native::Handlers handlers;
  handlers.menu = [inbox](const std::string& id) {
    if (auto in = inbox.lock()) in->item_clicked(id);
    window::GlWindow::wake();
  };
  handlers.icon = [inbox](native::IconEvent e) {
    // Only an Activate event counts as an icon click. Every other icon event only wakes the
    // window.
    if (auto in = inbox.lock(); in && e == native::IconEvent::Activate) in->icon_clicked();
    window::GlWindow::wake();
  };
  auto made = make_tray_(std::move(handlers));
  // Both an error and an empty host mean no tray. `has_tray` then stays false, and the close
  // button minimises the window.
  if (!made || !*made) {
    mc::log::warn("marrowvane::tray::real", "no tray icon: {}",
                  made ? std::string("the desktop offers none") : made.error().chain());
    return;
  }
  tray_host_ = std::move(*made);
  tray_menu_ = std::make_unique<tray::TrayMenu>(tray_host_.get());
}

void Frame::tray_actions(WindowCommands& window, const ipc::View& view) {
  std::vector<tray::TrayAction> actions;
  // An icon click becomes an Open action, placed ahead of the menu's items.
  if (inbox_->take_icon_click()) actions.push_back({tray::TrayAction::Open{}});
  for (const auto& id : inbox_->take_items()) {
    // Ids that the menu does not map to an action are dropped.
    if (auto a = tray_menu_->action_for(id)) actions.push_back(std::move(*a));
  }
  for (const auto& a : actions) {
    auto effect = tray::effect_of(a, view);
    if (effect.request) send(std::move(*effect.request));
    if (effect.send_files_to) send_files_to_ = effect.send_files_to;
    // A link test shows its peer selected on the map page.
    if (effect.link_test_peer) {
      link_test_peer_ = effect.link_test_peer;
      app_->map.selected = effect.link_test_peer;
      app_->page = ui::Page::Map;
    }
    if (effect.bring_front) window.bring_to_front();
    if (effect.quit) {
      // Quitting from the tray sets `closing_`, so a close request that follows closes the window
      // instead of hiding it.
      closing_ = true;
      window.close();
    }
  }
}

void Frame::screenshot_hook(WindowCommands& window, Instant now) {
  // Runs only when a screenshot path was set, and asks for one picture at most.
  if (!screenshot_ || screenshot_asked_) return;
  const char* after = std::getenv("MARROWVANE_SCREENSHOT_AFTER");
  // The delay from MARROWVANE_SCREENSHOT_AFTER is capped at half the largest count of seconds.
  const auto delay = std::chrono::seconds(
      std::min<uint64_t>(screenshot_delay(after ? std::optional<std::string_view>(after) : std::nullopt),
                         static_cast<uint64_t>(std::chrono::seconds::max().count() / 2)));
  if (now - made_ <= delay) return;
  screenshot_asked_ = true;
  // The callback owns its own copy of the path and writes the file when the window hands over the
  // pixels. It logs the result either way.
  window.screenshot([path = *screenshot_](uint32_t w, uint32_t h, std::vector<uint8_t> rgba) {
    if (auto written = write_screenshot(path, w, h, rgba); written) {
      mc::log::info(kUiTarget, "screenshot written to {}", path.string());
    } else {
      mc::log::error(kUiTarget, "screenshot: {}", written.error().chain());
    }
  });
}

void Frame::files_hook(const ipc::View& view) {
  // A tray ask comes before the page's. When both are there, the page's ask stays for a later
  // frame.
  auto to = std::exchange(send_files_to_, std::nullopt);
  if (!to) to = std::exchange(app_->files_for, std::nullopt);
  // Without a file chooser the ask is used up and nothing happens.
  if (!to || !choose_files_) return;
  auto paths = choose_files_(fmt::format("Send files to {}", ui::name_of(view, *to)));
  // Choosing no files sends nothing.
  if (!paths.empty()) send(R::SendFiles{.to = *to, .paths = std::move(paths)});
}

// Edges count as inside. When targets overlap, the first one in list order wins.
std::optional<std::string> drop_target_at(const std::vector<std::pair<std::string, ui::Rect>>& targets, float x,
                                          float y) {
  for (const auto& [id, r] : targets) {
    if (x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1) return id;
  }
  return std::nullopt;
}

void Frame::dropped_files(WindowCommands& window) {
  auto drops = window.take_drops();
  // Drops are taken every frame, so drops that are skipped here are lost, not kept for later.
  if (drops.empty()) return;
  // While a menu or dialog is open the cards under it are not what the user sees.
  const bool covered = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  for (auto& drop : drops) {
    // Empty paths are removed first, so a drop with only empty paths sends nothing.
    std::erase_if(drop.paths, [](const std::filesystem::path& p) { return p.empty(); });
    if (drop.paths.empty() || covered) continue;
    auto to = drop_target_at(app_->drop_targets, drop.x, drop.y);
    if (!to) continue;
    mc::log::info(kUiTarget, "{} file(s) dropped on {}", drop.paths.size(), *to);
    send(R::SendFiles{.to = std::move(*to), .paths = std::move(drop.paths)});
  }
}

void Frame::env_hooks(const ipc::View& view) {
  auto& app = *app_;
  const auto sink = [this](ipc::Request r) { send(std::move(r)); };
  const bool can_show = view.status.screen_decode.kind == ipc::Readiness::Kind::Ready;
  // Test hooks run only while nothing is watched and the decoder is ready. Each one starts a watch
  // on the first matching row only.
  if (!app.watched && can_show) {
    if (const char* name = std::getenv("MARROWVANE_WATCH")) {
      for (const auto& row : view.rows) {
        if (row.name != name || !row.online || !row.info || !row.link) continue;
        const bool direct = row.link->direct.value_or(false);
        // Watching needs the peer to mirror, over a direct link or with relayed mirrors allowed.
        if (!row.info->mirroring || !(direct || row.info->mirrors_relayed)) continue;
        mc::log::info(kUiTarget, "MARROWVANE_WATCH: watching {}", row.name);
        ui::start_watching(app, sink, row.id, 0u);
        break;
      }
    }
  }
  if (!app.watched && can_show) {
    if (const char* name = std::getenv("MARROWVANE_EXTEND")) {
      for (const auto& row : view.rows) {
        // Extending, unlike watching, needs a direct link.
        if (row.name != name || !row.online || !row.link || !row.link->direct.value_or(false)) continue;
        if (!row.info || !row.info->extending) continue;
        mc::log::info(kUiTarget, "MARROWVANE_EXTEND: asking {} for a new screen", row.name);
        ui::start_watching(app, sink, row.id, std::nullopt);
        break;
      }
    }
  }
  if (const char* name = std::getenv("MARROWVANE_TEST_LINK")) {
    for (const auto& row : view.rows) {
      if (row.name != name || !row.online) continue;
      // The link is tested once per peer: not when a test for it is already in the status, nor
      // when this frame already asked for it.
      if (!view.status.link_tests.count(row.id) && link_test_peer_ != row.id) {
        mc::log::info(kUiTarget, "MARROWVANE_TEST_LINK: testing the link to {}", row.name);
        send(R::TestLink{row.id});
        link_test_peer_ = row.id;
      }
      break;
    }
  }
}

void Frame::draw(WindowCommands& window, Instant now, uint64_t wall_ms) {
  auto& app = *app_;
  // 1. The View again, and the look the settings ask for.
  core_->taking_view();
  core_->refresh_view();
  // 5. What is drawn may be the demonstration computers; the core keeps its own.
  auto view_ptr = ui::with_demo_rows(core_->view());
  const ipc::View& view = *view_ptr;
  app.now_ms = wall_ms;
  // The system's light or dark look is asked at most every two seconds, and the answer is used on
  // the frames in between.
  if (ask_system_look_ && (!system_look_at_ || now - *system_look_at_ >= std::chrono::seconds(2))) {
    system_look_at_ = now;
    system_light_ = ask_system_look_();
  }
  ui::set_theme(static_cast<uint8_t>(view.config.appearance), system_light_);
  const bool in_own_window = app.watch_in_own_window && app.watched.has_value();
  // The newest picture the decoder handed over; none once the slot is empty.
  if (app.watched) {
    auto latest = core_->frame_slot()->latest();
    // A new frame number replaces the picture. An empty slot also replaces it, so a picture the
    // slot has dropped stops showing.
    if (latest.number != app.watch.frame.number || !latest.picture) app.watch.frame = std::move(latest);
  }

  // 2. The core sizes what it sends to the window it is drawn in.
  if (!in_own_window) {
    auto [pw, ph] = window.pixel_size();
    send(R::SetViewSize{.width = whole_pixels(pw), .height = whole_pixels(ph)});
    std::optional<ipc::ViewMonitor> display = window.display();
    core_->set_view_monitor(display);
  }

  // 3, 4. The screenshot and the file dialog.
  screenshot_hook(window, now);
  files_hook(view);

  // 6. Test hooks that watch, extend or test a link without clicks.
  env_hooks(view);

  // 7. A watch shown apart leaves the page it had here.
  if (in_own_window && app.page == ui::Page::Watch) app.page = ui::Page::Layout;

  // 9. Full screen and the bare picture.
  if (window.full_screen() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
    window.set_full_screen(false);
  if (!in_own_window && driven_started_) {
    driven_started_ = false;
    // A driven watch that just started on the page goes full screen once. The flag is cleared, so
    // the user can leave full screen afterwards.
    if (app.page == ui::Page::Watch && !window.full_screen()) window.set_full_screen(true);
  }
  const bool watch_page = app.page == ui::Page::Watch;
  const auto& s = view.status;
  // The bare picture, with no header or side panel, needs all of these: the watch page, full
  // screen in this window, a driver present, no mirroring, and a watch with a plan.
  const bool bare = watch_page && window.full_screen() && !in_own_window && s.driver && s.mirroring.empty() &&
                    s.watching && s.watching->plan;
  const bool side_hidden = watch_page && window.full_screen();
  if (!in_own_window) core_->set_view_bare(bare);

  // The notes' icons come from the core and go to this window's graphics card, while it draws.
  app.note_icons.bytes = [this](const std::string& key) { return core_->icon(key); };
  app.note_icons.upload = [&window](const std::string& name, const std::vector<uint8_t>& rgba, uint32_t w,
                                    uint32_t h) { return window.upload_texture(name, rgba, w, h); };
  app.note_icons.release = [&window](uintptr_t texture) { window.free_texture(texture); };
  // The cards take drops only while the list shows them.
  app.drop_targets.clear();
  panels(window, view, bare, side_hidden, now);
  app.note_icons.upload = nullptr;
  app.note_icons.release = nullptr;
  dropped_files(window);
  watch_window(window, view, now);
  report_window(window, view);
  // StopDriving is sent on every frame spent away from the watch page, unless the watch has its
  // own window.
  if (!in_own_window && !watch_page) send(R::StopDriving{});

  ui::send_slots(app, [this](ipc::Request r) { send(std::move(r)); });
  // The page's actions are taken and cleared, so each one happens once. The watch and extend asks
  // recorded by the layout editor's cards come through here.
  auto actions = std::exchange(app.page_actions, {});
  if (actions.watch) ui::start_watching(app, [this](ipc::Request r) { send(std::move(r)); }, actions.watch->first,
                                        actions.watch->second);
  if (actions.extend) ui::start_watching(app, [this](ipc::Request r) { send(std::move(r)); }, *actions.extend,
                                         std::nullopt);
  if (actions.page == 1) app.page = ui::Page::Map;

  // 11. Typed settings are committed whenever the settings page does not show.
  if (app.page != ui::Page::Settings) {
    // The settings page's edits and recording end as soon as another page shows.
    cancel_recording();
    commit_typed();
  }
}

void Frame::panels(WindowCommands& window, const ipc::View& view, bool bare, bool side_hidden, Instant now) {
  auto& app = *app_;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The panels cover the display between them, so it is cleared to their colour: filling them
  // would cost a software renderer as much as the rest of the frame.
  const bool cleared = ui::clear_display(ui::palette().panel);
  float top = 0;
  if (!bare) {
    if (begin_panel("##header", ImVec2(0, 0), ImVec2(display.x, header_height_ > 0 ? header_height_ : 56),
                    ImVec2(14, 9), ImVec2(12, 9), false, cleared)) {
      // Both hooks are the same opener, or both empty when the settings page has none.
      ui::header(app, view, ui::HeaderHooks{opener_of(app), opener_of(app)});
      // The header is as tall as what it drew, from the next frame on.
      header_height_ = std::max(1.0f, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 9);
    }
    ImGui::End();
    top = header_height_ > 0 ? header_height_ : 56;
  }
  float left = 0;
  if (!bare && !side_hidden) {
    const float height = std::max(0.0f, display.y - top);
    ImGui::SetNextWindowSize(ImVec2(side_width_, height), ImGuiCond_Always);
    // The side panel's width can only be dragged between 228 and 400. Its height always fills what
    // the header leaves.
    ImGui::SetNextWindowSizeConstraints(ImVec2(228, height), ImVec2(400, height));
    if (begin_panel("##side", ImVec2(0, top), ImVec2(side_width_, height), ImVec2(12, 11), ImVec2(12, 10), true, cleared)) {
      ui::status_notices(app, view);
      ui::computers::computers_list(app, view);
    }
    // The width the user dragged to is read back and kept between 228 and 400 for the next frame.
    side_width_ = std::clamp(ImGui::GetWindowWidth(), 228.0f, 400.0f);
    ImGui::End();
    left = side_width_;
  }
  // The page's margin is 0 for the bare picture, 4 in full screen and 12 otherwise.
  const float margin = bare ? 0 : side_hidden ? 4 : 12;
  if (begin_panel("##page", ImVec2(left, top), ImVec2(std::max(0.0f, display.x - left), std::max(0.0f, display.y - top)),
                  ImVec2(margin, margin), ImVec2(margin, margin), false, cleared)) {
    const ui::WindowPages pages{[&] { layout_page(view); },
                                [&] { watch_outcome(window, watch_content(window, view, now, false), false); }};
    ui::main_view(app, view, pages);
  }
  ImGui::End();
}

ui::watch::Outcome Frame::watch_content(WindowCommands& window, const ipc::View& view, Instant now, bool own) {
  auto& app = *app_;
  ui::watch::Surroundings s;
  s.own_window = own;
  // A separate window reports its own state. A watch floating inside the main window, also drawn
  // with `own` true, counts as not full screen and focused.
  if (own && watch_win_) {
    s.full_screen = watch_win_->full_screen();
    s.maximised = watch_win_->maximised();
    s.focused = watch_win_->focused();
  } else {
    s.full_screen = !own && window.full_screen();
    s.focused = own || window.focused();
  }
  s.ppp = 1;
  s.now = now;
  s.timing = core_->frame_slot()->timing();
  // `app.watched` must be set before this is called. The peer and its link may be missing; the
  // refusal text then gets null and no link facts.
  auto dev = view.engine.peers.find(*app.watched);
  auto link = view.status.connected.find(*app.watched);
  const bool linked = link != view.status.connected.end();
  std::optional<std::string> decode;
  // The decoder's reason is passed on only while it is not ready.
  if (view.status.screen_decode.kind != ipc::Readiness::Kind::Ready) decode = view.status.screen_decode.reason;
  s.refusals = texts::refusal_text(dev == view.engine.peers.end() ? nullptr : &dev->second,
                                   linked && link->second.rtt_ms.has_value(),
                                   linked ? link->second.direct : std::nullopt, decode);
  auto out = ui::watch::watch_body(
      app, watch_state_, view, [this](ipc::Request r) { send(std::move(r)); },
      [this](const std::function<void(mc::config::Config&)>& edit) { change_config(edit); }, s);
  if (out.wake_at) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*out.wake_at - now);
    // The next redraw is asked for between 1 ms and 1 s ahead. A wake in 16 ms asks for 16 ms, and
    // a wake already passed asks for 1 ms.
    window.redraw_within(std::max(std::chrono::milliseconds(1), std::min(wait, std::chrono::milliseconds(1000))));
  }
  return out;
}

void Frame::watch_outcome(WindowCommands& window, const ui::watch::Outcome& out, bool own) {
  auto& app = *app_;
  // Maximising applies only to a separate window that is not in full screen.
  if (out.toggle_maximize && own && watch_win_ && !watch_win_->full_screen())
    watch_win_->set_maximised(!watch_win_->maximised());
  if (out.toggle_full_screen) {
    if (own && watch_win_) {
      watch_win_->set_full_screen(!watch_win_->full_screen());
    } else if (!own) {
      window.set_full_screen(!window.full_screen());
    }
  }
  // The window of its own takes the picture's shape when that changes, or when asked to fit.
  if (own && watch_win_ && out.picture && !watch_win_->maximised() && !watch_win_->full_screen()) {
    auto [iw, ih] = watch_win_->size();
    auto [x, y] = watch_win_->position();
    std::optional<ui::watch::Size> display;
    if (auto d = watch_win_->display()) display = ui::watch::Size{float(d->width), float(d->height)};
    // The position and size are both of the window's inside, so its centre stays put.
    const ui::Rect inside{float(x), float(y), float(x) + float(iw), float(y) + float(ih)};
    // The window's last aspect is kept in `watch_state_`. This is why it is reset whenever a new
    // window opens.
    auto resize = ui::watch::own_window_size(watch_state_.window_aspect, out.picture->first, out.picture->second,
                                             out.fit, ui::watch::Size{float(iw), float(ih)}, display, inside);
    if (resize) {
      watch_win_->resize(mc::geometry::saturate<int>(resize->inner.width),
                         mc::geometry::saturate<int>(resize->inner.height));
      if (resize->outer_position)
        watch_win_->move_to(mc::geometry::saturate<int>(resize->outer_position->first),
                            mc::geometry::saturate<int>(resize->outer_position->second));
    }
  }
  if (out.own_window) {
    if (!own && window.full_screen()) window.set_full_screen(false);
    if (own && watch_win_ && watch_win_->full_screen()) watch_win_->set_full_screen(false);
    // The choice is kept in the config too, so the watch opens the same way the next time.
    app.watch_in_own_window = *out.own_window;
    const bool to_own = *out.own_window;
    change_config([to_own](mc::config::Config& c) { c.watch_window = to_own; });
    if (to_own) {
      app.page = ui::Page::Layout;
      watch_window_open_ = true;
    } else {
      app.page = ui::Page::Watch;
      window.bring_to_front();
    }
  }
  // Stopping comes last, so the changes above still apply to the watch that is ending.
  if (out.stop) stop_watching();
}

void Frame::watch_window(WindowCommands& window, const ipc::View& view, Instant now) {
  auto& app = *app_;
  const bool wanted = app.watch_in_own_window && app.watched.has_value();
  // Another computer, or no watch in a window of its own: the window goes, and the next opening
  // works its size out again.
  if (!wanted || watch_win_for_ != app.watched) {
    watch_win_.reset();
    own_gl_.reset();
    // A new window has not been sized to any picture yet.
    watch_state_.window_aspect.reset();
    watch_floats_ = false;
    float_resize_.reset();
    watch_place_seen_.reset();
    watch_win_for_.reset();
    if (!wanted) {
      watch_window_open_ = false;
      return;
    }
  }
  // The screen is the one the core reports watching; none until it does, or for a new screen.
  std::optional<uint32_t> screen;
  // UINT32_MAX is a watch of a new screen. It gets no index, so no saved place is looked up for
  // it.
  if (const auto& w = view.status.watching; w && w->peer == *app.watched && w->monitor != UINT32_MAX) screen = w->monitor;
  const std::string title = watch_window_title(view, *app.watched, screen);
  if (!watch_win_ && !watch_floats_) {
    watch_win_for_ = app.watched;
    std::optional<std::pair<float, float>> display;
    if (auto d = window.display()) display = std::pair{float(d->width), float(d->height)};
    const auto size = watch_window_size(view, *app.watched, screen, display);
    // The separate window can't be made smaller than 420×300. When it can't be opened at all, the
    // watch floats inside the main window, and opening is not tried again until the watch resets.
    watch_win_ = window.open_separate({title, size.width, size.height, 420, 300});
    if (watch_win_) {
      if (size.position) watch_win_->move_to(size.position->first, size.position->second);
    } else {
      watch_floats_ = true;
    }
  }
  if (watch_win_) {
    // The window is focused once for each ask that wanted it opened.
    if (std::exchange(watch_window_open_, false)) watch_win_->focus();
    watch_win_->set_title(title);
    bool closed = false;
    ui::watch::Outcome out;
    watch_win_->draw([&] {
      // Each window sets the theme again inside its own draw, so it gets the look the settings ask
      // for.
      ui::set_theme(static_cast<uint8_t>(view.config.appearance), system_light_);
      // The core sizes its pictures to this window and hears which display it stands on.
      auto [pw, ph] = watch_win_->pixel_size();
      send(R::SetViewSize{.width = whole_pixels(pw), .height = whole_pixels(ph)});
      core_->set_view_monitor(watch_win_->display());
      if (watch_win_->full_screen() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
        watch_win_->set_full_screen(false);
      const auto& s = view.status;
      core_->set_view_bare(s.driver && s.mirroring.empty() && s.watching && s.watching->plan);
      if (watch_win_->take_close_request()) {
        // A close request skips the drawing. The watch is then stopped after `draw` returns.
        closed = true;
        return;
      }
      const ImVec2 size = ImGui::GetIO().DisplaySize;
      const ui::Rgba bg = ui::is_light() ? ui::Rgba{243, 244, 248, 255} : ui::Rgba{21, 24, 30, 255};
      ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
      ImGui::SetNextWindowSize(size, ImGuiCond_Always);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(bg));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
      if (ImGui::Begin("##watched-screen", nullptr,
                       ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus)) {
        // The picture is drawn with this window's GL objects, the main window's page with its own.
        if (!own_gl_) own_gl_ = std::make_unique<screen_gl::ScreenGl>();
        // The swap lends this window's GL objects to the watch code while it draws, then gives the
        // main window's objects back. The pointer is not held across the two contexts.
        std::swap(app.watch.gl, own_gl_);
        out = watch_content(window, view, now, true);
        std::swap(app.watch.gl, own_gl_);
      }
      // The header moves the window by hand: the pointer is read in the window's own points.
      std::optional<std::pair<float, float>> pointer;
      if (ImGui::IsMousePosValid()) pointer = std::pair{ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y};
      // Dragging by the header works only for a window that can move: not maximised and not full
      // screen.
      const bool held = ImGui::IsMouseDown(ImGuiMouseButton_Left) && !watch_win_->maximised() &&
                        !watch_win_->full_screen();
      // The move is computed from the pointer in the window's own points and added to its
      // position.
      if (auto by = ui::watch::drag_move(watch_drag_, out.start_drag, pointer, held)) {
        auto [x, y] = watch_win_->position();
        watch_win_->move_to(x + by->first, y + by->second);
      }
      ImGui::End();
      ImGui::PopStyleVar(3);
      ImGui::PopStyleColor();
    });
    if (closed) {
      // Everything kept for this window is cleared, so a later watch opens and sizes a fresh one.
      stop_watching();
      watch_win_.reset();
      own_gl_.reset();
      watch_win_for_.reset();
      watch_place_seen_.reset();
      watch_drag_.reset();
      return;
    }
    watch_outcome(window, out, true);
    // Only a watch that is still open and still has its window can have its place remembered.
    if (watch_win_ && app.watched) remember_watch_place(view, now);
    return;
  }
  // No window of its own: the same content floats inside the main window.
  ImGui::SetNextWindowSize(ImVec2(960, 620), ImGuiCond_FirstUseEver);
  // A resize computed on the last frame is applied here, before this frame's Begin.
  if (auto r = std::exchange(float_resize_, std::nullopt)) {
    ImGui::SetNextWindowSize(ImVec2(r->inner.width, r->inner.height), ImGuiCond_Always);
    if (r->outer_position)
      ImGui::SetNextWindowPos(ImVec2(r->outer_position->first, r->outer_position->second), ImGuiCond_Always);
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(420, 300), ImVec2(FLT_MAX, FLT_MAX));
  bool open = true;
  ui::watch::Outcome out;
  if (ImGui::Begin((title + "###watched-screen").c_str(), &open,
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
    // The picture's area is the window's content region; title bar and padding stay around it.
    const ImVec2 pos = ImGui::GetWindowPos(), whole = ImGui::GetWindowSize();
    const ImVec2 inner = ImGui::GetContentRegionAvail();
    // The floating window also passes `own` true, so the watch draws with the same behaviour as in
    // a separate window.
    out = watch_content(window, view, now, true);
    // The floating window takes the picture's shape like a window of its own would.
    if (out.picture) {
      const ImVec2 d = ImGui::GetIO().DisplaySize;
      auto resize = ui::watch::own_window_size(
          watch_state_.window_aspect, out.picture->first, out.picture->second, out.fit,
          ui::watch::Size{inner.x, inner.y}, ui::watch::Size{d.x, d.y},
          ui::Rect{pos.x, pos.y, pos.x + whole.x, pos.y + whole.y});
      if (resize) {
        // Applied as the next frame begins the window, with its title bar and padding added back.
        resize->inner.width += whole.x - inner.x;
        resize->inner.height += whole.y - inner.y;
        float_resize_ = resize;
      }
    }
  }
  ImGui::End();
  if (!open) {
    stop_watching();
    // The window's close box stops the watch itself.
    return;
  }
  watch_outcome(window, out, true);
}

void Frame::remember_watch_place(const ipc::View& view, Instant now) {
  const auto& w = view.status.watching;
  // A place is kept only for a known screen of the watch that is shown.
  if (!w || w->peer != *app_->watched || w->monitor == UINT32_MAX) return;
  // A place is only kept for a window the user placed: never full screen, maximised or minimised.
  if (watch_win_->full_screen() || watch_win_->maximised() || watch_win_->minimised()) {
    watch_place_seen_.reset();
    return;
  }
  auto [x, y] = watch_win_->position();
  auto [iw, ih] = watch_win_->size();
  // A window with no area has no place worth keeping.
  if (iw <= 0 || ih <= 0) return;
  constexpr float kScale = 1;
  mc::config::WatchPlace place;
  place.x = mc::geometry::saturate<int32_t>(std::round(x * kScale));
  place.y = mc::geometry::saturate<int32_t>(std::round(y * kScale));
  place.w = static_cast<float>(iw);
  place.h = static_cast<float>(ih);
  // Places are written with scale 1. `watch_window_size` divides their centre by the monitor's
  // scale when it reads them back.
  place.scale = kScale;
  // A new place is only noted at first. It is written once it has stayed the same for a second, so
  // a drag in progress does not write the config on every frame.
  if (!watch_place_seen_ || !(watch_place_seen_->first == place)) {
    watch_place_seen_ = std::pair{place, now};
    return;
  }
  if (now - watch_place_seen_->second < std::chrono::seconds(1)) return;
  const std::string key = mc::config::watch_place_key(w->peer, w->monitor);
  auto saved = view.config.watch_places.find(key);
  // A place already saved is not written again.
  if (saved != view.config.watch_places.end() && saved->second == place) return;
  core_->change_config(key, place);
}

void Frame::report_window(WindowCommands& window, const ipc::View& view) {
  auto& app = *app_;
  // With no report, the window goes, and the next report tries a separate window again.
  if (!app.report) {
    report_win_.reset();
    report_floats_ = false;
    return;
  }
  if (!report_win_ && !report_floats_) {
    // The report window can't be made smaller than 420×420. When it can't be opened, the form
    // floats inside the main window.
    report_win_ = window.open_separate({"Send a report", 540, 660, 420, 420});
    report_floats_ = !report_win_;
  }
  bool close = false;
  if (report_win_) {
    report_win_->draw([&] {
      ui::set_theme(static_cast<uint8_t>(view.config.appearance), system_light_);
      if (report_win_->take_close_request()) {
        close = true;
        return;
      }
      const ui::Rgba bg = ui::is_light() ? ui::Rgba{243, 244, 248, 255} : ui::Rgba{21, 24, 30, 255};
      ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(bg));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
      if (ImGui::Begin("##report", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                                ImGuiWindowFlags_NoSavedSettings)) {
        // The form can set `close` itself, just as the window's close button does.
        ui::report_form(app.report, view, [this](ipc::Request r) { send(std::move(r)); }, close, report_hooks(app));
      }
      ImGui::End();
      ImGui::PopStyleVar(3);
      ImGui::PopStyleColor();
    });
  } else {
    ImGui::SetNextWindowSize(ImVec2(540, 660), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(420, 420), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    if (ImGui::Begin("Send a report", &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
      ui::report_form(app.report, view, [this](ipc::Request r) { send(std::move(r)); }, close, report_hooks(app));
    }
    ImGui::End();
    if (!open) close = true;
  }
  // Closing drops the report and its window together.
  if (close) {
    app.report.reset();
    report_win_.reset();
  }
}

void Frame::layout_page(const ipc::View& view) {
  auto& app = *app_;
  editor::EditorLink link;
  link.send = [this](ipc::Request r) { send(std::move(r)); };
  link.card = [&app, &view, this](const mc::device::DeviceInfo& info, editor::PageActions& actions) {
    ui::computers::EditorComputer c;
    c.info = info;
    c.self = info.id == view.engine.local.id;
    // This computer always counts as online. Any other computer counts as online only while the
    // status lists it as connected.
    c.online = c.self || view.status.connected.count(info.id) > 0;
    ui::computers::EditorSlot slot;
    if (ui::computers::editor_card(c, view, app.core_here, app.now_ms, [this](ipc::Request r) { send(std::move(r)); },
                                   slot))
      ImGui::CloseCurrentPopup();
    // Asks to watch or extend from a card go into the page actions, which `draw` acts on after the
    // panels.
    if (slot.watch) actions.watch = slot.watch;
    if (slot.extend) actions.extend = slot.extend;
  };
  editor::layout_editor(app.page_actions, app.editor, link, view);
}

void Frame::exit() {
  // Runs once, however many times it is called.
  if (std::exchange(exited_, true)) return;
  cancel_recording();
  // Typed edits go to the core before it shuts down, so they are not lost.
  commit_typed();
  core_->shut_down_core();
}

}  // namespace marrowvane::frame
