// Every row of the settings page, edited through the real window under a private X server
// against a scripted core: each edit must reach the core as one SetConfig from the View's
// settings changing only its own key, or as the request of its own that the row sends. The
// table is cut by sections into tests of their own, one window each, so they run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "app/scripted_core.h"
#include "app/ui/changed_keys.h"
#include "app/window/settings_window.h"
#include "core/config/config.h"
#include "core/engine/chords.h"
#include "core/net.h"

namespace {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;
namespace ipc = marrowvane::ipc;
using Config = mc::config::Config;
using ipc::Request;
using marrowvane_test::changed_keys;
using marrowvane_test::eventually;
using marrowvane_test::kSlow;
using marrowvane_test::SettingsWindow;
using marrowvane_test::Target;

// ---- the View: every section of the page shows, with one row of each list ----

constexpr uint64_t kCopyable = 7;
const std::string kBlocked = "blocked-key-0123456789";
const std::string kForgotten = "forgotten-key-0123456789";

mc::hotkeys::Chord ctrl_alt(mc::keys::KeyCode key) {
  mc::hotkeys::Chord c;
  c.control = true;
  c.alt = true;
  c.key = key;
  return c;
}

ipc::View every_section() {
  auto v = ipc::View::start();
  v.engine.local.id = "me";
  v.engine.local.name = "Desk";
  Config& c = v.config;
  c.device_name = "Desk";
  c.welcome_done = true;
  c.labs = true;
  c.dead_corners = 5;
  c.terminal_apps = {"org.example.Term"};
  c.share_clipboard = true;
  c.share_screen = true;
  c.allow_blackout = true;
  c.hotkeys = {{ctrl_alt(mc::keys::KeyCode::F5), mc::hotkeys::Action::simple(mc::hotkeys::Action::Kind::Lock)}};
  c.forwards = {{10000, "s1", "localhost", 5432, true}};
  c.open_ports = {3389};
  c.forgotten[kForgotten] = 1'700'000'000'000;
  c.cable_phones = {"phone-serial"};
  mc::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.shares_internet = true;
  studio.monitors.resize(1);
  v.engine.known["s1"] = studio;
  v.engine.peers["s1"] = studio;
  c.paired["s1"] = {};
  v.status.connected["s1"] = {};
  v.blocked = {kBlocked};
  v.account.state = ipc::AccountState::SignedIn;
  v.account.who = "someone@example.com";
  v.status.last_front_app = "org.example.Editor";
  for (uint64_t id : {kCopyable - 1, kCopyable}) {
    ipc::ClipEntry e;
    e.id = id;
    e.when_ms = 1'700'000'000'000 + id;
    e.direction = ipc::ClipDirection::in;
    e.peer_name = "Studio";
    e.what = "Text, " + std::to_string(id) + " characters";
    e.can_copy = id == kCopyable;
    e.state.kind = ipc::TransferState::Kind::done;
    v.status.clip_history.push_back(e);
  }
  v.status.screen_capture = ipc::Capture::ready();
  v.status.screen_decode = ipc::Readiness::ready();
  v.status.mirroring = {{"s1", 0, {1280, 720, 30, 100}}};
  v.facts.os = mc::device::Os::Linux;
  v.status.update.kind = ipc::State::Kind::Found;
  v.status.update.available.version = "9.9.9";
  v.status.endpoint = std::pair<std::string, uint16_t>("0123456789abcdef0123", 41641);
  return v;
}

// ---- the table ----

// One thing done to the window.
struct Step {
  enum class Do { Click, Slide, Pick, Type, Run } act = Do::Click;
  Target target;
  // Slide: where along the rail; Type: whether the field's text is replaced.
  float at = 0;
  bool replace = false;
  // Pick: the entry; Type: the text, then the key that ends it ("" waits for the pause).
  std::string text, end;
  // Run: a change of the scripted core's View, or of the world around the window.
  std::function<void(ipc::View&)> run;
};

Step click(std::string text, std::string kind, std::string row = {}) {
  return {Step::Do::Click, {std::move(text), std::move(kind), std::move(row)}};
}
Step slide(std::string label, float at) { return {Step::Do::Slide, {std::move(label), "slider", {}}, at}; }
Step pick(std::string combo, std::string entry, std::string entry_kind = "combo_entry") {
  Step s{Step::Do::Pick, {std::move(combo), "combo", {}}};
  s.text = std::move(entry);
  s.end = std::move(entry_kind);
  return s;
}
Step pick_menu(std::string button, std::string entry) {
  Step s{Step::Do::Pick, {std::move(button), "button", {}}};
  s.text = std::move(entry);
  s.end = "menu item";
  return s;
}
Step type(std::string field, std::string text, std::string end = "Return", bool replace = true) {
  Step s{Step::Do::Type, {std::move(field), "field", {}}};
  s.text = std::move(text);
  s.end = std::move(end);
  s.replace = replace;
  return s;
}
Step run(std::function<void(ipc::View&)> f) {
  Step s{Step::Do::Run};
  s.run = std::move(f);
  return s;
}

// What must reach the core: a request of the row's own, or a SetConfig changing exactly `keys`
// whose changed copy satisfies `holds`.
struct Expect {
  std::optional<Request> request;
  std::vector<std::string> keys;
  std::function<bool(const Config&)> holds;
};
Expect set(std::vector<std::string> keys, std::function<bool(const Config&)> holds = {}) {
  return {std::nullopt, std::move(keys), std::move(holds)};
}
Expect req(Request r) { return {std::move(r), {}, {}}; }

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Expect> expect;
  // With nothing to reach the core: a text that begins a label the window then shows.
  std::string shows;
};

// Requests the window sends about itself, whatever the page does: StopDriving goes out on every
// frame that shows no watched screen.
bool own_motion(const Request& r) {
  return std::holds_alternative<Request::SetViewBare>(r.value) || std::holds_alternative<Request::SetViewMonitor>(r.value) ||
         std::holds_alternative<Request::WindowInFront>(r.value) || std::holds_alternative<Request::SetViewSize>(r.value) ||
         std::holds_alternative<Request::StopDriving>(r.value);
}

std::string names(const std::vector<Request>& rs) {
  std::string out;
  for (const auto& r : rs) out += (out.empty() ? "" : ", ") + std::string(r.name());
  return out.empty() ? "nothing" : out;
}

class SettingsRows : public ::testing::Test {
 protected:
  SettingsRows() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("settings-rows-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~SettingsRows() override {
    window.reset();
    core.stop();
    fs::remove_all(dir);
  }

  // The window drawing the scripted core's page.
  void open(marrowvane_test::Env env = {}) {
    core.show(view);
    core.serve(dir / "core.sock");
    window.emplace(dir, std::vector<std::string>{"--connect", (dir / "core.sock").string()}, std::move(env));
    SettingsWindow& w = *window;
    ASSERT_TRUE(w.opened()) << w.program().out();
    ASSERT_TRUE(eventually([&] { return core.window_connected(); }, kSlow))
        << "the window did not reach the core; it said:\n" << w.program().out();
    ASSERT_TRUE(w.find("Name", "field")) << w.program().out();
  }

  // Plays the cases in order in one window. The core takes each SetConfig as a real core would,
  // so the next edit starts from the settings the last one made.
  void play(const std::vector<Case>& cases, marrowvane_test::Env env = {}) {
    open(std::move(env));
    if (HasFatalFailure()) return;
    SettingsWindow& w = *window;
    const auto started = std::chrono::steady_clock::now();
    size_t expected = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The previous edit sent exactly what it should: nothing more came while this one was
      // found and brought into view.
      EXPECT_EQ(sent().size(), expected) << "after the previous row: " << names(sent());
      mark_ = core.recorded().size();
      for (const auto& s : c.steps) ASSERT_TRUE(perform(s)) << w.program().out();
      expected = c.expect.size();
      if (c.expect.empty()) {
        EXPECT_TRUE(eventually([&] { return shown(c.shows); }, kSlow)) << "in sight: " << in_sight();
        EXPECT_TRUE(sent().empty()) << names(sent());
        continue;
      }
      if (!eventually([&] { return sent().size() >= c.expect.size(); }, kSlow)) {
        ADD_FAILURE() << "reached the core: " << names(sent()) << "\nin sight: " << in_sight() << "\n"
                      << w.program().out();
        continue;
      }
      take(c);
    }
    // The last edit, too, sends nothing more once the window has drawn all it was given.
    w.drawn();
    EXPECT_EQ(sent().size(), expected) << "after the last row: " << names(sent());
    EXPECT_TRUE(w.program().running()) << w.program().out();
    std::printf("%zu rows in %.1f s\n", cases.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  // The texts of the page in the window's view, for a failure's message.
  std::string in_sight() const {
    std::string out;
    for (const auto& i : window->items())
      if (i.rect.y0 >= marrowvane_test::kTop && i.rect.y1 <= marrowvane_test::kBottom && !i.text.empty())
        out += i.kind + " \"" + i.text.substr(0, 60) + "\"; ";
    return out;
  }

  // Whether the window drew a text beginning with `prefix`.
  bool shown(const std::string& prefix) const {
    for (const auto& i : window->items())
      if (i.text.starts_with(prefix)) return true;
    return false;
  }

  marrowvane_test::ScriptedCore core;
  ipc::View view = every_section();
  std::optional<SettingsWindow> window;
  fs::path dir;

 private:
  // What the page sent since the case began.
  std::vector<Request> sent() const {
    auto all = core.recorded();
    std::vector<Request> out;
    for (size_t i = mark_; i < all.size(); ++i)
      if (!own_motion(all[i])) out.push_back(all[i]);
    return out;
  }

  bool perform(const Step& s) {
    SettingsWindow& w = *window;
    if (s.act == Step::Do::Run) {
      s.run(view);
      return show(view);
    }
    auto item = w.reveal(s.target);
    if (!item) {
      ADD_FAILURE() << "no " << s.target.kind << " \"" << s.target.text << "\" on the page";
      return false;
    }
    switch (s.act) {
      case Step::Do::Click:
        w.click(*item);
        break;
      case Step::Do::Slide:
        w.click_at(item->rect.x0 + item->rect.width() * s.at, item->rect.cy());
        break;
      case Step::Do::Pick: {
        w.click(*item);
        auto entry = w.settled(Target{s.text, s.end, {}});
        if (!entry) {
          ADD_FAILURE() << "no entry \"" << s.text << "\" under \"" << s.target.text << "\"";
          return false;
        }
        w.click(*entry);
        break;
      }
      case Step::Do::Type:
        if (!w.click_field(*item)) {
          ADD_FAILURE() << "the field \"" << s.target.text << "\" did not take the keys after a click";
          return false;
        }
        w.press(s.replace ? "ctrl+a" : "End");
        w.type(s.text);
        if (s.end == "Return" && !w.enter(s.target.text)) {
          ADD_FAILURE() << "the field \"" << s.target.text << "\" did not take Return";
          return false;
        }
        if (!s.end.empty() && s.end != "Return") w.press(s.end);
        break;
      case Step::Do::Run:
        break;
    }
    return true;
  }

  // Checks what reached the core against the case, and takes the changes in as the core would.
  void take(const Case& c) {
    const auto got = sent();
    ASSERT_EQ(got.size(), c.expect.size()) << names(got);
    for (size_t i = 0; i < got.size(); ++i) {
      const Expect& e = c.expect[i];
      if (e.request) {
        EXPECT_EQ(got[i], *e.request) << "got " << got[i].name();
        if (std::holds_alternative<Request::ClearRecorded>(got[i].value)) view.engine.recorded.reset();
        continue;
      }
      const auto* set = std::get_if<Request::SetConfig>(&got[i].value);
      if (!set) {
        ADD_FAILURE() << "a SetConfig was due, got " << got[i].name();
        continue;
      }
      EXPECT_EQ(*set->base, view.config) << "the edit began from other settings than the View's";
      EXPECT_EQ(changed_keys(*set->base, *set->config), e.keys);
      if (e.holds) {
        EXPECT_TRUE(e.holds(*set->config)) << stored(*set->config, e.keys);
      }
      view.config = *set->config;
    }
    EXPECT_TRUE(show(view));
  }

  // Hands the window a View as the core: the next row is looked for only once it went out, so
  // that the window is still at work on it while the test waits for the window to settle.
  bool show(const ipc::View& v) {
    core.show(v);
    if (eventually([&] { return core.view_sent(); }, kSlow)) return true;
    ADD_FAILURE() << "the View did not go out to the window";
    return false;
  }

  // The keys' values in a changed copy, for a failure's message.
  static std::string stored(const Config& c, const std::vector<std::string>& keys) {
    std::string out;
    auto v = c.to_value();
    if (!v) return out;
    for (const auto& k : keys)
      if (const auto* m = v->find(k)) out += k + " = " + mc::json::to_text(*m) + "\n";
    return out;
  }

  size_t mark_ = 0;
};

using A = mc::config::Appearance;

TEST_F(SettingsRows, ThisComputerAccountTrustKeyboardAndTerminals) {
  play({
      {"the name, sent half a second after the last key",
       {type("Name", " 2", "", false)},
       {set({"device_name"}, [](const Config& c) { return c.device_name == "Desk 2"; })}},
      {"sign out", {click("Sign out", "button")}, {req(Request::SignOut{})}},
      {"sync now", {click("Sync now", "button")}, {req(Request::SyncAccountNow{})}},
      {"unblock", {click("Unblock", "button")}, {req(Request::Unblock{kBlocked})}},
      {"undo a forgetting", {click("Undo", "button")}, {req(Request::UndoForgetting{kForgotten})}},
      {"swap Cmd and Ctrl",
       {click("Swap Cmd and Ctrl across platforms", "toggle")},
       {set({"swap_meta_control"})}},
      {"translate shortcuts",
       {click("Translate shortcuts across platforms", "toggle")},
       {set({"remap_shortcuts"})}},
      {"treat the front application as a terminal",
       {click("Treat as a terminal", "button")},
       {set({"terminal_apps"}, [](const Config& c) { return c.terminal_apps.count("org.example.Editor") == 1; })}},
      {"remove a terminal",
       {click("Remove", "button", "org.example.Term")},
       {set({"terminal_apps"}, [](const Config& c) {
         return c.terminal_apps == std::set<std::string>{"org.example.Editor"};
       })}},
  });
}

TEST_F(SettingsRows, Pointer) {
  auto within = [](double Config::*key, double lo, double hi) {
    return [key, lo, hi](const Config& c) { return c.*key >= lo && c.*key <= hi; };
  };
  play({
      {"swap scroll direction", {click("Swap scroll direction across platforms", "toggle")},
       {set({"swap_scroll_direction"})}},
      {"turn the wheel round", {click("Turn the wheel round", "toggle")}, {set({"scroll_invert_y"})}},
      {"turn sideways scrolling round", {click("Turn sideways scrolling round", "toggle")}, {set({"scroll_invert_x"})}},
      // Logarithmic from 0.1 to 10: three tenths along is about 0.4.
      {"scroll speed", {slide("Scroll speed", 0.3f)}, {set({"scroll_scale_y"}, within(&Config::scroll_scale_y, 0.25, 0.6))}},
      {"sideways", {slide("Sideways", 0.9f)}, {set({"scroll_scale_x"}, within(&Config::scroll_scale_x, 4, 10))}},
      {"hide this cursor", {click("Hide this cursor while away", "toggle")}, {set({"hide_cursor"})}},
      {"pointer speed", {slide("Pointer speed", 0.75f)},
       {set({"pointer_speed"}, [](const Config& c) {
         // On its 0.05 steps, stored as the nearest decimal.
         const double k = c.pointer_speed * 20;
         return c.pointer_speed >= 2 && c.pointer_speed <= 2.6 && k == std::round(k);
       })}},
      {"edge resistance", {slide("Edge resistance", 0.5f)},
       {set({"edge_resistance"}, [](const Config& c) {
         return c.edge_resistance >= 120 && c.edge_resistance <= 180 && std::fmod(c.edge_resistance, 10) == 0;
       })}},
      {"wait at the edge", {slide("Wait at the edge", 0.75f)},
       {set({"switch_delay_ms"}, [](const Config& c) {
         return c.switch_delay_ms >= 600 && c.switch_delay_ms <= 900 && c.switch_delay_ms % 50 == 0;
       })}},
      {"or touch it twice", {slide("Or touch it twice", 0.25f)},
       {set({"switch_double_tap_ms"}, [](const Config& c) {
         return c.switch_double_tap_ms >= 150 && c.switch_double_tap_ms <= 350 && c.switch_double_tap_ms % 50 == 0;
       })}},
      // Corners change their own bit and no other: 5 is top left and bottom left.
      {"top left off", {click("Top left", "toggle")}, {set({"dead_corners"}, [](const Config& c) { return c.dead_corners == 4; })}},
      {"top right on", {click("Top right", "toggle")}, {set({"dead_corners"}, [](const Config& c) { return c.dead_corners == 6; })}},
      {"bottom left off", {click("Bottom left", "toggle")}, {set({"dead_corners"}, [](const Config& c) { return c.dead_corners == 2; })}},
      {"bottom right on", {click("Bottom right", "toggle")}, {set({"dead_corners"}, [](const Config& c) { return c.dead_corners == 10; })}},
      {"corner size", {slide("Corner size", 0.5f)},
       {set({"dead_corner_px"}, within(&Config::dead_corner_px, 80, 130))}},
      {"send motion while locked", {click("Send mouse motion while locked", "toggle")}, {set({"relative_mouse"})}},
      // Shown in per cent, stored as a fraction.
      {"dim the screens", {slide("Dim the screens here", 0.5f)},
       {set({"dim_inactive"}, within(&Config::dim_inactive, 0.35, 0.55))}},
      {"push at an edge to pair", {click("Push at an edge to pair what is beyond it", "toggle")}, {set({"nudge"})}},
  });
}

TEST_F(SettingsRows, HotkeysAndClipboard) {
  const std::string f5 = mc::hotkeys::label(ctrl_alt(mc::keys::KeyCode::F5), view.facts.os);
  const auto f6 = ctrl_alt(mc::keys::KeyCode::F6);
  play({
      {"a hotkey for going home starts a recording", {click("Home", "button")}, {req(Request::StartRecording{})}},
      {"cancel it", {click("Cancel", "button")}, {req(Request::CancelRecording{})}},
      {"a hotkey for a computer from the chooser", {pick_menu("Go to…", "Studio")}, {req(Request::StartRecording{})}},
      // The core reports the chord pressed: the window clears it and stores the hotkey.
      {"the recorded chord",
       {run([f6](ipc::View& v) { v.engine.recorded = f6; })},
       {req(Request::ClearRecorded{}), set({"hotkeys"}, [f6](const Config& c) {
          return c.hotkeys.size() == 2 && c.hotkeys.back().chord == f6 &&
                 c.hotkeys.back().action == mc::hotkeys::Action::go_to("s1");
        })}},
      {"remove a hotkey", {click("Remove", "button", f5)},
       {set({"hotkeys"}, [f6](const Config& c) { return c.hotkeys.size() == 1 && c.hotkeys[0].chord == f6; })}},
      {"pause the clipboard", {click("Pause for 15 minutes", "button")}, {req(Request::PauseClipboard{15u})}},
      {"include images", {click("Include images", "toggle")}, {set({"share_clipboard_images"})}},
      {"include files", {click("Include files", "toggle")}, {set({"share_clipboard_files"})}},
      {"largest item", {slide("Largest item", 0.5f)},
       {set({"max_clipboard_mb"}, [](const Config& c) { return c.max_clipboard_mb >= 12 && c.max_clipboard_mb <= 40; })}},
      {"copy from the history", {click("Copy", "button", "Text, 7 characters")}, {req(Request::CopyFromHistory{kCopyable})}},
      {"clear the history", {click("Clear", "button")}, {req(Request::ClearClipboardHistory{})}},
      // Last: switched off, the section's other rows go.
      {"share clipboard", {click("Share clipboard", "toggle")}, {set({"share_clipboard"})}},
  });
}

TEST_F(SettingsRows, ScreensNetworkAndUpdate) {
  play({
      {"through the meeting point", {click("Also through the meeting point, at lower quality", "toggle")},
       {set({"mirror_relayed"})}},
      {"lock after a blackout", {click("Lock this computer when the watching ends", "toggle")},
       {set({"lock_after_blackout"})}},
      {"allow a blackout", {click("Let a device watching this computer black out its screens", "toggle")},
       {set({"allow_blackout"})}},
      {"stop a watcher", {click("Stop", "button", "Screen 1 · 1280×720")}, {req(Request::StopSharing{"s1", 0})}},
      {"desk size", {click("Larger text", "button")}, {set({"screen_desk"})}},
      {"picture", {click("Sharp", "button")}, {set({"screen_motion"})}},
      {"come back as a screen", {click("Come back as a screen by itself", "toggle")}, {set({"resume_screen"})}},
      {"timings over the picture", {click("Show timings over the picture", "toggle")}, {set({"screen_timings"})}},
      // Stored trimmed.
      {"own relay", {type("Use my own relay", " https://relay.example.net ")},
       {set({"relay_url"}, [](const Config& c) { return c.relay_url == "https://relay.example.net"; })}},
      {"bluetooth", {click("Find computers over Bluetooth", "toggle")}, {set({"bluetooth_discovery"})}},
      {"phones by cable", {click("Phones by cable", "toggle")}, {set({"phones_by_cable"})}},
      {"forget the cable phones", {click("Forget", "button", "1 phone uses the cable")}, {req(Request::ForgetCablePhones{})}},
      {"install the update", {click("Install 9.9.9", "button")}, {req(Request::InstallUpdate{"9.9.9"})}},
      // Last: switched off, the section's other rows go.
      {"let the phone watch", {click("Let my phone watch this computer's screen", "toggle")}, {set({"share_screen"})}},
  });
}

TEST_F(SettingsRows, InternetAndPortForwards) {
  play({
      {"share the connection", {click("Let other computers use this computer's internet connection", "toggle")},
       {set({"share_internet"})}},
      {"route through a computer", {pick("This computer's own connection", "Studio")},
       {req(Request::RouteInternet{std::optional<std::string>("s1")})}},
      // Blanks around a port are no part of it.
      {"proxy port", {type("Proxy port", " 8080 ")},
       {set({"proxy_port"}, [](const Config& c) { return c.proxy_port == 8080; })}},
      {"the system's proxy setting", {click("Point this computer's own proxy setting at it", "toggle")},
       {set({"set_system_proxy"})}},
      {"switch a forward off", {click("forward 0", "toggle")},
       {set({"forwards"}, [](const Config& c) { return c.forwards.size() == 1 && !c.forwards[0].enabled; })}},
      {"add a forward",
       {type("Listen on port", "2222", ""), pick("Choose a computer", "Studio"), type("To", "db.internal", ""),
        type("To port", "5432", ""), click("Add port forward", "button")},
       {set({"forwards"}, [](const Config& c) {
         return c.forwards.size() == 2 && c.forwards[1] == mc::config::Forward{2222, "s1", "db.internal", 5432, true};
       })}},
      {"remove a forward", {click("Remove", "button", "localhost:10000")},
       {set({"forwards"}, [](const Config& c) { return c.forwards.size() == 1 && c.forwards[0].local_port == 2222; })}},
      {"a port out of range is refused", {type("Open a port", "70000")}, {}, "A port is a number from 1 to 65535."},
      {"open a port", {type("Open a port", "+08080")},
       {set({"open_ports"}, [](const Config& c) { return c.open_ports == std::set<uint16_t>{3389, 8080}; })}},
      {"close a port", {click("Close", "button", "Port 3389")},
       {set({"open_ports"}, [](const Config& c) { return c.open_ports == std::set<uint16_t>{8080}; })}},
  });
}

TEST_F(SettingsRows, ApplicationLabsAndHelp) {
  // The login list is the desktop's autostart folder, here a private one; a file where the
  // folder belongs makes the change fail.
  const fs::path xdg = dir / "xdg";
  fs::create_directories(xdg);
  { std::ofstream(xdg / "autostart") << "in the way"; }
  const fs::path entry = xdg / "autostart" / "app.marrowvane.desktop";
  auto command = [](std::string key, std::string text, std::string Config::*field) {
    return Case{key, {type(key == "enter_command" ? "When the pointer arrives" : "When it leaves", text)},
                {set({key}, [field, text](const Config& c) { return c.*field == text; })}};
  };
  play(
      {
          {"dark", {click("Dark", "button")}, {set({"appearance"}, [](const Config& c) { return c.appearance == A::Dark; })}},
          // The current choice still sends, and changes nothing.
          {"dark again", {click("Dark", "button")}, {set({})}},
          {"a login list that cannot change", {click("Start when I sign in", "toggle")}, {},
           "Could not change the login setting: "},
          {"start when I sign in",
           {run([xdg](ipc::View&) { fs::remove(xdg / "autostart"); }), click("Start when I sign in", "toggle")},
           {set({"autostart"}, [entry](const Config& c) { return c.autostart && fs::exists(entry); })}},
          {"keep awake", {click("Keep this computer awake while another is using it", "toggle")}, {set({"keep_awake"})}},
          {"start minimized", {click("Start minimized", "toggle")}, {set({"start_minimized"})}},
          {"phone notifications", {click("Show your phone's notifications on this computer too", "toggle")},
           {set({"notification_toasts"})}},
          {"computers come and go", {click("Tell me when computers come and go", "toggle")}, {set({"announce_computers"})}},
          {"install updates", {click("Install updates by itself", "toggle")}, {set({"install_updates"})}},
          // The computers list has a button of the same name.
          {"bring the pointer home", {click("Bring pointer home", "button", "Open config folder")}, {req(Request::ReturnHome{})}},
          // Commands are stored as typed, blanks and all.
          command("enter_command", " notify-send in ", &Config::enter_command),
          command("exit_command", "logger out", &Config::exit_command),
          {"detailed log", {click("Keep a detailed log next time", "toggle")}, {set({"detailed_log"})}},
          {"crash reports", {click("Send crash reports", "toggle")}, {set({"crash_reports"})}},
          // The forward keeps Labs' sections in sight.
          {"labs", {click("Show features in Labs", "toggle")}, {set({"labs"})}},
      },
      {{"XDG_CONFIG_HOME", xdg.string()}});
}

TEST_F(SettingsRows, ACoreThatGoesAwayLeavesThePageAndEachChangeShowing) {
  open();
  ASSERT_FALSE(HasFatalFailure());
  SettingsWindow& w = *window;
  core.stop();
  // The page stays, under a notice that says why nothing new comes.
  ASSERT_TRUE(eventually([&] { return shown("Marrowvane is not running"); }, kSlow)) << w.program().out();
  EXPECT_TRUE(shown("The Marrowvane this window was showing has stopped"));
  auto warnings = [&] {
    const std::string out = w.program().out();
    size_t n = 0;
    for (size_t at = out.find("the core is not listening any more"); at != std::string::npos;
         at = out.find("the core is not listening any more", at + 1))
      ++n;
    return n;
  };
  const size_t before = warnings();
  const auto since = std::chrono::steady_clock::now();
  // Each change is dropped with its own warning, and the page goes on showing it: switched off,
  // a section's other rows go.
  struct Change {
    std::string toggle, hides;
  };
  const Change changes[] = {{"Share clipboard", "Include images"},
                            {"Let my phone watch this computer's screen", "Also through the meeting point, at lower quality"}};
  size_t n = 0;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.toggle);
    auto item = w.reveal(Target{c.toggle, "toggle", {}});
    ASSERT_TRUE(item) << w.program().out();
    ASSERT_TRUE(w.find(Target{c.hides, "toggle", {}}));
    const size_t earlier = warnings();
    w.click(*item);
    ++n;
    EXPECT_TRUE(eventually([&] { return warnings() > earlier; }, kSlow)) << w.program().out();
    EXPECT_TRUE(eventually([&] { return !marrowvane_test::locate(w.items(), Target{c.hides, "toggle", {}}); }, kSlow));
  }
  w.drawn();
  // Not one per frame: beside the changes' own, only the note that the user works in the window,
  // which a focused window sends every half minute, is dropped with the same warning.
  const auto in_front_notes = size_t((std::chrono::steady_clock::now() - since) / std::chrono::seconds(30)) + 1;
  EXPECT_GE(warnings(), before + n);
  EXPECT_LE(warnings(), before + n + in_front_notes) << "more warnings than changes";
  EXPECT_FALSE(marrowvane_test::locate(w.items(), Target{changes[0].hides, "toggle", {}})) << "the change still shows";
  EXPECT_TRUE(shown("Marrowvane is not running"));
  EXPECT_TRUE(w.program().running()) << w.program().out();
}

}  // namespace
