// Small looks of the pages in a real window under a private X server: each scene is drawn,
// opened through the X server where a person would click, kept as a picture for review, and
// read back by pixel where the look is the point.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core_handle.h"
#include "app/ui/headless.h"
#include "app/ui/connected_peer.h"
#include "app/ui/editor/layout_editor.h"
#include "app/ui/headless_pages.h"
#include "app/ui/look.h"
#include "app/ui/recording_link.h"
#include "app/ui/views/app.h"
#include "app/ui/watch/controls.h"
#include "app/window/display.h"
#include "app/window/frame.h"
#include "app/window/gl_commands.h"
#include "app/window/gl_window.h"
#include "app/window/launch.h"
#include "app/window/png_read.h"
#include "core/async/channel.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/protocol/paths.h"
#include "support/env_var.h"

namespace looks_window {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;
namespace ipc = marrowvane::ipc;
namespace ui = marrowvane::ui;
using marrowvane::window::GlWindow;

constexpr float kWidth = 1000, kHeight = 760;
// The window draws on a software renderer, under the sanitizers on a busy machine.
constexpr std::chrono::seconds kSlowWindow{90};

// How many pixels inside a rectangle lie within `by` of a colour on every channel.
int pixels_near(const marrowvane_test::Png& png, const ui::Rect& r, ui::Rgba colour, int by = 24) {
  int n = 0;
  for (int y = int(r.y0); y < int(r.y1); ++y)
    for (int x = int(r.x0); x < int(r.x1); ++x) {
      const auto px = png.at(x, y);
      n += std::abs(px[0] - colour.r) <= by && std::abs(px[1] - colour.g) <= by && std::abs(px[2] - colour.b) <= by;
    }
  return n;
}

// One picture: the View and the window's state, the item brought into sight, and what a person
// clicks and points at before the picture is taken.
struct Scene {
  std::string file;
  std::function<void(ipc::View&, ui::App&)> set;
  std::string target;
  // Clicked, then each pointed at once the last one is drawn; the picture follows.
  std::vector<std::pair<std::string, std::string>> clicks, points;
  // Drawn in place of the window's pages, when given.
  std::function<void()> content;
  // Filled in as the scene is played.
  ui::Trace seen;
  fs::path picture;
};

// Plays the scenes one after another in one window, as a person would see and click them.
class Stage {
 public:
  explicit Stage(std::vector<Scene>& scenes) : scenes_(scenes) {}

  void play() {
    marrowvane_test::keep_gl_loaded();
    marrowvane_test::Display display;
    marrowvane_test::EnvVar on_display("DISPLAY", display.name());
    marrowvane::window::Options options;
    options.title = "Looks test";
    options.width = int(kWidth);
    options.height = int(kHeight);
    options.setup = ui::install_look;
    auto opened = GlWindow::open(options);
    ASSERT_TRUE(opened) << opened.error().chain();
    GlWindow& win = **opened;
    const auto deadline = std::chrono::steady_clock::now() + kSlowWindow * scenes_.size();
    win.set_idle_wait(std::chrono::milliseconds(1));
    win.run([&](GlWindow& w) {
      if (at_ >= scenes_.size() || std::chrono::steady_clock::now() > deadline) {
        w.close();
        return;
      }
      step(w, display, options.title);
      w.keep_drawing(2);
    });
    EXPECT_EQ(at_, scenes_.size()) << "the scenes did not finish in time";
  }

  ui::App app;
  marrowvane_test::RecordingLink link;

 private:
  enum class Phase { Set, Reveal, Click, Point, Picture, Taken };

  void draw() {
    trace_.clear();
    ui::set_current_trace(&trace_);
    ui::begin_main_window();
    auto view = link.view();
    if (const Scene& s = scenes_[at_]; s.content)
      s.content();
    else
      ui::main_view(app, *view, marrowvane_test::headless_pages(app, *view));
    ui::end_main_window();
    // What the card's menus asked for is acted on after the frame, as the window does.
    ui::send_slots(app, [this](ipc::Request r) { link.send(std::move(r)); });
    ui::set_current_trace(nullptr);
  }

  // Moves the X pointer onto an item drawn last frame, and clicks it when asked.
  bool pointer_to(marrowvane_test::Display& display, const std::string& title,
                  const std::pair<std::string, std::string>& item, bool click) {
    const ui::Item* i = trace_.find(item.first, item.second);
    if (!i) return false;
    if (window_.empty()) window_ = display.find_window(title);
    display.xdotool("mousemove --window " + window_ + " " + std::to_string(int(i->rect.cx())) + " " +
                    std::to_string(int(i->rect.cy())) + (click ? " click 1" : ""));
    return true;
  }

  void step(GlWindow& w, marrowvane_test::Display& display, const std::string& title) {
    Scene& s = scenes_[at_];
    switch (phase_) {
      case Phase::Set: {
        auto view = std::make_shared<ipc::View>(ipc::View::start());
        app = ui::App{};
        app.settings.link = &link;
        app.now_ms = 1'700'000'200'000;
        s.set(*view, app);
        link.current = view;
        app.settings.scroll_to = 0;
        draw();
        phase_ = Phase::Reveal;
        frames_ = 0;
        return;
      }
      case Phase::Reveal:
        draw();
        // Brought up to a third of the window once it is drawn below that.
        if (const ui::Item* t = trace_.find(s.target); t && frames_ == 0 && t->rect.y0 > kHeight / 2)
          app.settings.scroll_to = t->rect.y0 - kHeight / 3;
        if (++frames_ >= 4) next(s.clicks.empty() ? Phase::Point : Phase::Click);
        return;
      case Phase::Click:
        draw();
        if (done_ < s.clicks.size()) {
          if (frames_++ >= 2 && pointer_to(display, title, s.clicks[done_], true)) ++done_, frames_ = 0;
        } else {
          next(Phase::Point);
        }
        return;
      case Phase::Point:
        draw();
        if (done_ < s.points.size()) {
          if (frames_++ >= 2 && pointer_to(display, title, s.points[done_], false)) ++done_, frames_ = 0;
        } else if (frames_++ >= 4) {
          s.seen = trace_;
          s.picture = marrowvane_test::screenshot_dir() / s.file;
          fs::remove(s.picture);
          w.capture_next_frame(s.picture);
          next(Phase::Picture);
        }
        return;
      case Phase::Picture:
        draw();
        next(Phase::Taken);
        return;
      case Phase::Taken:
        draw();
        if (!fs::exists(s.picture)) return;
        ++at_;
        phase_ = Phase::Set;
        return;
    }
  }

  void next(Phase p) {
    phase_ = p;
    frames_ = 0;
    done_ = 0;
  }

  std::vector<Scene>& scenes_;
  size_t at_ = 0;
  Phase phase_ = Phase::Set;
  int frames_ = 0;
  size_t done_ = 0;
  ui::Trace trace_;
  std::string window_;
};

using marrowvane_test::computer;

// A connected, paired computer in the View's lists, its row holding its record.
void add_peer(ipc::View& v, const mc::device::DeviceInfo& d) { marrowvane_test::add_connected_peer(v, d).info = d; }

ipc::View& settled(ipc::View& v) {
  v.engine.local.id = v.config.device_id = "me-0123456789";
  v.engine.local.name = v.config.device_name = "Desk";
  v.config.welcome_done = true;
  v.config.labs = true;
  v.status.relay = std::pair<std::optional<std::string>, bool>(std::nullopt, false);
  return v;
}

// This computer and the given others placed side by side from the origin, each 1920×1080.
void placed_in_a_row(ipc::View& v, const std::vector<mc::device::DeviceInfo>& others) {
  v.engine.local.monitors.assign(1, {});
  v.engine.local.monitors.back().rect = {0, 0, 1920, 1080};
  v.engine.placed.push_back({v.engine.local, {0, 0}});
  int32_t x = 1920;
  for (const auto& d : others) {
    v.engine.placed.push_back({d, {x, 0}});
    x += 1920;
  }
}

TEST(LooksInAWindow, SettingsSayOnlyWhatHoldsAndNameEachComputerApart) {
  const std::string vm_a = "vm-a-0123456789", vm_b = "vm-b-0123456789";
  const auto keyed = [](const std::string& id) { return "vm · key " + std::string(mc::identity::short_(id)); };
  std::vector<Scene> scenes = {
      {"looks-relay-none.png",
       [](ipc::View& v, ui::App& a) {
         settled(v);
         a.page = ui::Page::Settings;
       },
       "Relay"},
      {"looks-relay-set-away.png",
       [](ipc::View& v, ui::App& a) {
         settled(v).status.relay = std::pair<std::optional<std::string>, bool>("https://relay.example.net", false);
         a.page = ui::Page::Settings;
       },
       "Relay"},
      // Refused for want of a computer, then given one: the form is right and says nothing.
      {"looks-forward-mended.png",
       [](ipc::View& v, ui::App& a) {
         add_peer(settled(v), computer("s1", "Studio"));
         a.page = ui::Page::Settings;
         a.settings.forward = {std::nullopt, "2222", "localhost", "22", std::nullopt};
       },
       "Add port forward",
       {{"Add port forward", "button"}, {"Choose a computer", "combo"}, {"Studio", "combo_entry"}}},
      {"looks-traffic-through.png",
       [&](ipc::View& v, ui::App& a) {
         add_peer(settled(v), computer(vm_a, "vm"));
         add_peer(v, computer(vm_b, "vm"));
         a.page = ui::Page::Settings;
       },
       "Send my traffic through",
       {{"This computer's own connection", "combo"}}},
      {"looks-account-unavailable.png",
       [](ipc::View& v, ui::App& a) {
         settled(v).account.state = ipc::AccountState::Unconfigured;
         v.account.missing = {"MARROWVANE_FIREBASE_PROJECT_ID"};
         a.page = ui::Page::Settings;
       },
       "Signing in to an account is not available in this copy of Marrowvane, so the only way to add a computer is to "
       "let it in from the list when it appears on this network."},
  };
  Stage stage(scenes);
  ASSERT_NO_FATAL_FAILURE(stage.play());
  for (const auto& s : scenes) ASSERT_TRUE(fs::exists(s.picture)) << s.file;

  for (const bool set : {false, true}) {
    const Scene& s = scenes[set ? 1 : 0];
    const ui::Item* away = s.seen.find("not connected", "label");
    ASSERT_TRUE(away) << s.file;
    const ui::Palette& p = ui::palette();
    EXPECT_EQ(away->colour, set ? p.warning : p.text_muted) << s.file;
    // The picture agrees: the warning's colour is on the label only where a relay was set.
    const marrowvane_test::Png png(s.picture);
    EXPECT_EQ(pixels_near(png, away->rect, p.warning) > 0, set) << s.file;
  }

  {
    const Scene& s = scenes[2];
    EXPECT_TRUE(s.seen.find("Studio", "combo")) << "the computer was chosen";
    EXPECT_FALSE(s.seen.find("Choose a computer for it to go through."));
    EXPECT_FALSE(stage.app.settings.forward.error);
    // Nothing red under the form, down to the next part of the page.
    const ui::Item* add = s.seen.find("Add port forward", "button");
    const ui::Item* next = s.seen.find("Let paired computers reach these ports on this computer");
    ASSERT_TRUE(add && next);
    const marrowvane_test::Png png(s.picture);
    EXPECT_EQ(pixels_near(png, {0, add->rect.y1, kWidth, next->rect.y0}, ui::palette().danger), 0);
  }
  {
    const Scene& s = scenes[3];
    std::vector<std::string> entries;
    for (const auto& i : s.seen.items())
      if (i.kind == "combo_entry") entries.push_back(i.text);
    EXPECT_EQ(entries, (std::vector<std::string>{"This computer's own connection", keyed(vm_a), keyed(vm_b)}));
  }
  {
    const Scene& s = scenes[4];
    EXPECT_TRUE(s.seen.find(s.target, "label"));
    for (const char* built : {"build again", "MARROWVANE_FIREBASE", ".md"}) EXPECT_TRUE(s.seen.containing(built).empty()) << built;
  }
}

}  // namespace looks_window

namespace looks_window {

// The Mirror menu of the watch toolbar opens under the bar, leaving every button of it seen.
TEST(LooksInAWindow, TheMirrorMenuOpensUnderTheBarLeavingItsButtonsSeen) {
  ui::watch::WatchModel model;
  model.name = "Studio";
  model.can_fit = true;
  model.choices = ui::watch::Pieces{};
  model.choices->screens = {{0, 1920, 1080}, {1, 1280, 1024}};
  ui::watch::WatchActions actions;
  std::vector<Scene> scenes = {
      {"looks-mirror-menu.png", [](ipc::View& v, ui::App&) { settled(v); }, "Close", {{"Mirror     ", "button"}}, {},
       [&] {
         actions = {};
         ui::watch::toolbar(model, actions);
       }},
  };
  Stage stage(scenes);
  ASSERT_NO_FATAL_FAILURE(stage.play());
  const Scene& bar = scenes[0];
  ASSERT_TRUE(fs::exists(bar.picture));
  const marrowvane_test::Png png(bar.picture);
  const ui::Item* mirror = bar.seen.find("Mirror     ", "button");
  ASSERT_TRUE(mirror);
  ASSERT_TRUE(bar.seen.find("Picture")) << "the menu was open";
  for (const auto& item : bar.seen.items()) {
    // The Mirror button itself is lit under the pointer.
    if (item.kind != "button" || item.rect.y0 > mirror->rect.y1 || item.text == mirror->text) continue;
    const auto face = png.at(int(item.rect.x0) + 4, int(item.rect.cy()));
    EXPECT_EQ(face, (std::array<uint8_t, 3>{item.colour.r, item.colour.g, item.colour.b})) << item.text;
  }
}

}  // namespace looks_window

namespace looks_window {

// The program's own window, pages and frame loop on a private X server, over a core that only
// takes the requests; a person's pointer and keys come through the X server.
class TheProgram {
 public:
  explicit TheProgram(const ipc::View& view) {
    marrowvane_test::keep_gl_loaded();
    handle_->publish_from_core(view);
    opened_ = GlWindow::open(marrowvane::main_window_options("1000x680", false));
    if (!opened_) return;
    frame_.emplace(handle_, app, nullptr, std::chrono::steady_clock::now());
    commands_.emplace(**opened_);
  }
  // Why the window did not open, if it did not.
  std::optional<std::string> failure() const {
    return opened_ ? std::nullopt : std::optional<std::string>(opened_.error().chain());
  }
  GlWindow& window() { return **opened_; }
  // One frame of the program, its drawing kept in `trace`.
  void step(ui::Trace& trace) {
    trace.clear();
    ui::set_current_trace(&trace);
    frame_->step(*commands_, std::chrono::steady_clock::now(), 1'700'000'200'000);
    ui::set_current_trace(nullptr);
  }
  // The requests the window sent since the last call.
  std::vector<ipc::Request> requests() {
    std::vector<ipc::Request> out;
    while (auto r = queue_.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Moves the pointer onto an item drawn last, and clicks it when asked.
  void point(const ui::Item& item, bool click) {
    if (window_id_.empty()) window_id_ = display.find_window("Marrowvane");
    display.xdotool("mousemove --window " + window_id_ + " " + std::to_string(int(item.rect.cx())) + " " +
                    std::to_string(int(item.rect.cy())) + (click ? " click 1" : ""));
  }

  marrowvane_test::Display display;
  std::shared_ptr<ui::App> app = std::make_shared<ui::App>();

 private:
  marrowvane_test::EnvVar on_display_{"DISPLAY", display.name()};
  decltype(mc::async::channel<ipc::Request>(SIZE_MAX)) queue_ = mc::async::channel<ipc::Request>(SIZE_MAX);
  std::shared_ptr<marrowvane::CoreHandle> handle_ = marrowvane::CoreHandle::linked(queue_.first);
  decltype(GlWindow::open(marrowvane::window::Options{})) opened_;
  std::optional<marrowvane::frame::Frame> frame_;
  std::optional<marrowvane::window::GlCommands> commands_;
  std::string window_id_;
};

// The program's own window, pages and frame loop: a person opens a card's More menu and points
// at History, which opens beside it; one click on an entry of either menu is taken.
TEST(LooksInAWindow, TheFirstClickAfterTheHistoryMenuOpensIsTaken) {
  ipc::View view = ipc::View::start();
  add_peer(settled(view), computer("s1", "Studio"));
  view.status.permissions_ok = true;
  placed_in_a_row(view, {view.engine.peers["s1"]});
  auto log = std::make_shared<mc::history::Log>();
  for (int i = 0; i < 3; ++i) {
    mc::history::Session s;
    s.peer = "s1";
    s.name = "Studio";
    s.started = 1'700'000'000'000 + i * 60'000;
    s.ended = s.started + 30'000;
    log->sessions.push_back(s);
  }
  view.status.connection_history = ipc::Shared<mc::history::Log>(log);
  TheProgram program(view);
  ASSERT_FALSE(program.failure()) << *program.failure();
  GlWindow& win = program.window();
  const auto& app = program.app;
  const fs::path shot = marrowvane_test::screenshot_dir() / "looks-history-menu-in-the-program.png";
  fs::remove(shot);

  // Clicked once each, the History menu open: an entry of the card's menu, then one of History's.
  struct Target {
    std::string text, kind;
    std::function<bool()> taken;
  };
  int rings = 0;
  const std::vector<Target> targets = {
      {"Ring", "menu item", [&] { return rings > 0; }},
      {"All connections…", "button", [&] { return app->page == ui::Page::Connections; }},
  };
  std::vector<bool> taken(targets.size(), false);
  // Each step waits for what it needs in the frame drawn last, then acts through the X server.
  enum class Step { More, History, Click, Wait } step = Step::More;
  size_t at = 0;
  ui::Trace trace;
  int frames_since = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSlowWindow;
  auto act = [&](const ui::Item& item, bool click) {
    program.point(item, click);
    frames_since = 0;
  };
  win.run([&](GlWindow& w) {
    program.step(trace);
    for (const auto& r : program.requests()) rings += r.name() == "RingPeer";
    ++frames_since;
    const Target& target = targets[at];
    if (step == Step::More && frames_since > 3) {
      if (const ui::Item* more = trace.find("More", "button")) act(*more, true), step = Step::History;
    } else if (step == Step::History && frames_since > 2) {
      if (const ui::Item* history = trace.find("History", "menu")) act(*history, false), step = Step::Click;
    } else if (step == Step::Click && frames_since > 2 && trace.find("All connections…", "button")) {
      if (at == 0) w.capture_next_frame(shot);
      act(*trace.find(target.text, target.kind), true);
      step = Step::Wait;
    } else if (step == Step::Wait) {
      taken[at] = target.taken();
      // Long enough for the click to have landed, however slow the frames.
      if (taken[at] || frames_since > 30) {
        step = Step::More;
        ++at;
      }
    }
    if (at == targets.size() || std::chrono::steady_clock::now() > deadline) w.close();
    w.keep_drawing(1);
  });
  ASSERT_EQ(at, targets.size()) << "the menus did not open in time";
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_TRUE(taken[i]) << targets[i].text << ": the first click was lost";
  EXPECT_EQ(rings, 1);
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace looks_window

namespace looks_window {

// How many pixels of a text's colour lie in its rectangle: the text was drawn there.
int inked(const marrowvane_test::Png& png, const ui::Item& item, ui::Rgba colour) {
  return pixels_near(png, item.rect, colour, 40);
}

TEST(LooksInAWindow, FormsAndHintsSayWhatThisCopyDoesAndNameEveryComputer) {
  constexpr ipc::AccountState none = ipc::AccountState::Unconfigured;
  const std::string vm = "vm-0123456789";
  const std::string vm_named = "vm · key " + std::string(mc::identity::short_(vm));
  // The layout page as the program draws it, outside the headless pages.
  auto editor_state = std::make_shared<marrowvane::editor::EditorState>();
  const auto lone_layout = [editor_state] {
    ipc::View v = ipc::View::start();
    settled(v).account.state = none;
    placed_in_a_row(v, {});
    marrowvane::editor::PageActions actions;
    marrowvane::editor::layout_editor(actions, *editor_state, {}, v);
  };
  std::vector<Scene> scenes = {
      // The "To" fields left grey: the forward goes to what they show.
      {"looks-forward-shown-target.png",
       [](ipc::View& v, ui::App& a) {
         add_peer(settled(v), computer("s1", "Studio"));
         a.page = ui::Page::Settings;
         a.settings.forward = {"s1", "2222", "", "", std::nullopt};
       },
       "Add port forward",
       {{"Add port forward", "button"}}},
      {"looks-somewhere-else-without-account.png",
       [](ipc::View& v, ui::App& a) {
         settled(v).account.state = none;
         a.wizard = ui::Wizard{};
         a.wizard->choice = 1;
       },
       "Somewhere else"},
      {"looks-empty-list-without-account.png", [](ipc::View& v, ui::App&) { settled(v).account.state = none; },
       "No other computers yet"},
      {"looks-layout-this-computer.png", [](ipc::View& v, ui::App&) { settled(v); }, "", {}, {}, lone_layout},
      {"looks-setup-map-third-computer.png",
       [](ipc::View& v, ui::App& a) {
         add_peer(settled(v), computer("s1", "Studio"));
         placed_in_a_row(v, {computer("s1", "Studio"), computer("a1", "Attic")});
         v.engine.known["a1"] = computer("a1", "Attic");
         a.wizard = ui::Wizard{};
         a.wizard->step = 2;
       },
       "Try it"},
      {"looks-map-introduced.png",
       [&](ipc::View& v, ui::App& a) {
         add_peer(settled(v), computer("s1", "Studio"));
         v.engine.known[v.engine.local.id] = v.engine.local;
         v.status.paths[v.engine.local.id].links.push_back(mc::protocol::PathLink{"s1", true, 4});
         v.status.paths["s1"].links.push_back(mc::protocol::PathLink{vm, true, 9});
         v.status.pair_requests[vm] = {mc::net::Asker{"vm", "Linux", "Studio"}, 1'700'000'100'000};
         a.page = ui::Page::Map;
       },
       ""},
  };
  Stage stage(scenes);
  ASSERT_NO_FATAL_FAILURE(stage.play());
  for (const auto& s : scenes) ASSERT_TRUE(fs::exists(s.picture)) << s.file;
  const ui::Palette& p = ui::palette();
  {
    const Scene& s = scenes[0];
    const ui::Item* added = s.seen.find("localhost:2222 → Studio:3389");
    ASSERT_TRUE(added) << "the forward goes to the port the field showed";
    EXPECT_FALSE(stage.app.settings.forward.error);
    const ui::Item* add = s.seen.find("Add port forward", "button");
    const ui::Item* next = s.seen.find("Let paired computers reach these ports on this computer");
    ASSERT_TRUE(add && next);
    const marrowvane_test::Png png(s.picture);
    EXPECT_EQ(pixels_near(png, {0, add->rect.y1, kWidth, next->rect.y0}, p.danger), 0) << "no refusal under the form";
    EXPECT_GT(inked(png, *added, p.text), 0);
  }
  for (size_t i : {1u, 2u}) {
    const Scene& s = scenes[i];
    EXPECT_TRUE(s.seen.containing("Google").empty()) << s.file;
    const char* works = i == 1 ? "Pair the two once while both are on the same network."
                               : "Somewhere else? Pair them once on one network, then give both the same relay of your own.";
    const auto said = s.seen.containing(works);
    ASSERT_EQ(said.size(), 1u) << s.file;
    const marrowvane_test::Png png(s.picture);
    EXPECT_GT(inked(png, *said[0], p.text_muted), 0) << s.file;
  }
  {
    const Scene& s = scenes[3];
    const ui::Item* tag = s.seen.find("This computer", "tag");
    ASSERT_TRUE(tag);
    EXPECT_FALSE(s.seen.find("Desk", "tag"));
    const ui::Item* hint = s.seen.find("Pair one from the list on this network; when apart, both need the same relay of your own.", "hint");
    ASSERT_TRUE(hint);
    const marrowvane_test::Png png(s.picture);
    EXPECT_GT(inked(png, *tag, p.text), 0);
    EXPECT_GT(inked(png, *hint, p.text_muted), 0);
  }
  {
    const Scene& s = scenes[4];
    const ui::Item* attic = s.seen.find("Attic", "other");
    ASSERT_TRUE(attic) << "the third computer's box is named";
    const marrowvane_test::Png png(s.picture);
    EXPECT_GT(inked(png, *attic, p.text), 0);
  }
  {
    const Scene& s = scenes[5];
    const ui::Item* node = s.seen.find(vm_named, "node");
    ASSERT_TRUE(node) << "the introduced computer is named with its key";
    EXPECT_TRUE(s.seen.find("Studio", "node"));
  }
}

}  // namespace looks_window

namespace looks_window {

// The program's own window and frame loop: a second click on a card's More closes its menu, with
// or without a submenu open, and the click after it opens the menu again; Escape closes the menu
// with its open submenu.
TEST(LooksInAWindow, MoreClosesItsMenuOnASecondClickAndEscapeClosesItWithItsSubmenu) {
  ipc::View view = ipc::View::start();
  add_peer(settled(view), computer("s1", "Studio"));
  view.status.permissions_ok = true;
  placed_in_a_row(view, {view.engine.peers["s1"]});
  TheProgram program(view);
  ASSERT_FALSE(program.failure()) << *program.failure();
  GlWindow& win = program.window();
  const fs::path shot = marrowvane_test::screenshot_dir() / "looks-more-menu-before-escape.png";
  fs::remove(shot);

  ui::Trace trace;
  const auto menu_open = [&] { return trace.find("Ring", "menu item") != nullptr; };
  const auto submenu_open = [&] { return trace.find("All connections…", "button") != nullptr; };
  const auto point = [&](const std::string& text, const std::string& kind, bool click) {
    const ui::Item* item = trace.find(text, kind);
    if (item) program.point(*item, click);
    return item != nullptr;
  };
  // Each step acts once through the X server, then waits for what it should bring.
  struct Step {
    std::string what;
    std::function<bool()> act, done;
  };
  const std::vector<Step> steps = {
      {"More opens the menu", [&] { return point("More", "button", true); }, menu_open},
      {"a second click on More closes it", [&] { return point("More", "button", true); }, [&] { return !menu_open(); }},
      {"the click after it opens it again", [&] { return point("More", "button", true); }, menu_open},
      {"History opens beside it", [&] { return point("History", "menu", false); }, submenu_open},
      {"Escape closes both",
       [&] {
         program.display.xdotool("key Escape");
         return true;
       },
       [&] { return !menu_open() && !submenu_open(); }},
      {"the click after Escape opens it", [&] { return point("More", "button", true); }, menu_open},
      {"History opens beside it again", [&] { return point("History", "menu", false); }, submenu_open},
      {"More clicked with History open closes both", [&] { return point("More", "button", true); },
       [&] { return !menu_open() && !submenu_open(); }},
      {"the click after that opens it", [&] { return point("More", "button", true); }, menu_open},
  };
  std::vector<bool> reached(steps.size(), false);
  size_t at = 0;
  bool acted = false;
  int frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSlowWindow;
  win.run([&](GlWindow& w) {
    program.step(trace);
    program.requests();
    ++frames;
    // The menus as they stand before Escape, a few frames after History opened.
    if (at == 4 && !acted && frames == 2) w.capture_next_frame(shot);
    if (!acted && frames > 3) {
      acted = steps[at].act();
      frames = 0;
    } else if (acted && steps[at].done()) {
      reached[at] = true;
      ++at, acted = false, frames = 0;
    } else if (acted && frames > 40) {
      // Long enough for the act to have landed, however slow the frames: it did not.
      ++at, acted = false, frames = 0;
    }
    if (at == steps.size() || std::chrono::steady_clock::now() > deadline) w.close();
    w.keep_drawing(1);
  });
  EXPECT_EQ(at, steps.size()) << "the steps did not finish in time";
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_TRUE(reached[i]) << steps[i].what;
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace looks_window
