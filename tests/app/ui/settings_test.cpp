// The settings page drawn headless against a link that records what it sends: which sections
// show, and that every edit goes out as one SetConfig changing exactly its key.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/ui/core_link.h"
#include "app/ui/changed_keys.h"
#include "app/ui/recording_link.h"
#include "app/ui/headless.h"
#include "app/ui/headless_pages.h"
#include "app/ui/look.h"
#include "app/ui/settings/frame.h"
#include "app/ui/settings/sections.h"
#include "app/ui/sharing/sharing.h"
#include "app/ui/views/app.h"
#include "core/json/json.h"
#include "core/net.h"

namespace marrowvane::ui::settings {
namespace {

namespace mc = marrowvane_core;
using ipc::Request;
using Recorder = marrowvane_test::RecordingLink;

using marrowvane_test::changed_keys;

// Test fixture for one settings page, rendered headless against a recording link. Because `draw`
// captures `this`, a Page must stay where it was made. A copied or moved Page would keep drawing
// through the original's link and app. Each test or loop pass therefore builds its own Page
// instead of copying one.
struct Page {
  Page() {
    app.page = ui::Page::Settings;
    // The page sends every request through this pointer, so everything it asks of the core lands
    // in `link.sent` for the checks. `link` is a member that is already constructed when the body
    // runs.
    app.settings.link = &link;
  }
  Recorder link;
  App app;
  Headless h{900, 16000};
  // A fresh view is taken from the link on every frame. This is how edits made through `set()`
  // between frames, or applied by the recorder after a SetConfig, reach the next frame.
  std::function<void()> draw = [this] {
    auto view = link.view();
    main_view(app, *view, marrowvane_test::headless_pages(app, *view));
  };

  // Copy-on-write: the current View is copied, edited and swapped in whole. Views already handed
  // to earlier frames keep their old contents. `link.current` must be non-null, since it is
  // dereferenced for the copy.
  void set(const std::function<void(ipc::View&)>& edit) {
    auto v = std::make_shared<ipc::View>(*link.current);
    edit(*v);
    link.current = v;
  }
  // Two frames: cards measure their height in the first.
  void frame() {
    h.frame(draw);
    h.frame(draw);
  }
  const Item* find(std::string_view text, std::string_view kind = {}) const { return h.trace().find(text, kind); }
  // The found item is copied before the click because `h.click` draws further frames. This way the
  // target does not depend on the pointer into the trace staying valid across them.
  void click(std::string_view text, std::string_view kind = {}) {
    const Item* i = find(text, kind);
    // An ASSERT inside a void helper returns only from `click`, not from the calling test. A
    // missing item is reported, and the test then goes on without clicking.
    ASSERT_TRUE(i) << "no " << text;
    Item copy = *i;
    h.click(copy, draw);
  }
  // Collects the section header texts of the last frame in the order they were traced, so callers
  // can compare both presence and order.
  std::vector<std::string> headers() const {
    std::vector<std::string> out;
    for (const auto& i : h.trace().items()) {
      if (i.kind == "section_header") out.push_back(i.text);
    }
    return out;
  }
  // The one SetConfig sent since the last look: its base must be the View's settings.
  std::pair<Config, Config> only_change() {
    // `std::exchange` empties the recorder's list. Each call therefore sees only the requests made
    // since the previous call or clear. A count other than one fails the expectation, but the
    // first SetConfig found is still returned. With none, a default pair comes back after the
    // failure is recorded.
    std::vector<Request> sent = std::exchange(link.sent, {});
    EXPECT_EQ(sent.size(), 1u);
    for (auto& r : sent) {
      if (auto* s = std::get_if<Request::SetConfig>(&r.value)) return {*s->base, *s->config};
    }
    ADD_FAILURE() << "no SetConfig";
    return {};
  }
  // Runs `input` inside a frame, so it reaches the toolkit for the next one.
  void with_io(const std::function<void(ImGuiIO&)>& input) {
    // The input is applied before `draw` within the same frame callback, matching the order a real
    // event loop would use.
    h.frame([&] {
      input(ImGui::GetIO());
      draw();
    });
  }
};

// Each case starts from a fresh Page, makes one edit to the View, and expects exactly the
// always-shown headers plus that case's extras, in drawing order. "Forgotten computers" is in the
// order list but in no case, so none of these Views may show it.
TEST(SettingsPage, SectionsFollowTheirConditions) {
  const std::vector<std::string> always = {"Adding a computer", "Keyboard", "Terminals", "Pointer", "Hotkeys",
                                           "Clipboard", "Clipboard history", "Connection history", "Screen sharing",
                                           "Network", "Application", "Labs", "Help"};
  struct Case {
    const char* name;
    std::function<void(ipc::View&)> edit;
    std::vector<std::string> extra;
  };
  // The forward case leaves `labs` off. A forward alone must still bring in both the "Internet
  // connection" and "Port forwards" sections, just as turning on labs does.
  const std::vector<Case> cases = {
      {"nothing extra", [](ipc::View&) {}, {}},
      {"blocked", [](ipc::View& v) { v.blocked = {"k1"}; }, {"Blocked computers"}},
      {"a forward keeps the labs sections", [](ipc::View& v) { v.config.forwards.push_back({}); },
       {"Internet connection", "Port forwards"}},
      {"labs", [](ipc::View& v) { v.config.labs = true; }, {"Internet connection", "Port forwards"}},
      {"decoding", [](ipc::View& v) { v.status.screen_decode = ipc::Readiness::ready(); },
       {"Screens from other computers"}},
      {"update", [](ipc::View& v) { v.status.update.kind = ipc::State::Kind::Found; }, {"Update"}},
  };
  for (const auto& c : cases) {
    Page p;
    p.set(c.edit);
    p.frame();
    auto shown = p.headers();
    std::vector<std::string> want;
    // The order the page draws them in.
    const std::vector<std::string> order = {
        "Blocked computers", "Forgotten computers", "Adding a computer", "Keyboard", "Terminals", "Pointer",
        "Hotkeys", "Clipboard", "Clipboard history", "Connection history", "Screen sharing",
        "Screens from other computers", "Network", "Internet connection", "Port forwards", "Update",
        "Application", "Labs", "Help"};
    // Filtering the page's order list by membership gives `want` the page's order. For example,
    // the "blocked" case yields "Blocked computers" followed by the always-shown headers. Vector
    // equality then checks the order as well as the set.
    for (const auto& t : order) {
      if (std::find(always.begin(), always.end(), t) != always.end() ||
          std::find(c.extra.begin(), c.extra.end(), t) != c.extra.end()) {
        want.push_back(t);
      }
    }
    EXPECT_EQ(shown, want) << c.name;
  }
}

// Only a relay that was set and is not reached is something to warn about.
TEST(SettingsPage, TheRelayRowWarnsOnlyOfARelaySetAndNotReached) {
  using Relay = std::optional<std::pair<std::optional<std::string>, bool>>;
  // The outer optional empty means the relay state is not known yet. The inner pair holds the
  // configured relay, if any, and whether it is reached.
  struct Case {
    const char* what;
    Relay relay;
    std::string text;
    // Pointer to a Palette member, so each case is compared against whatever `palette()` returns
    // at check time rather than a colour value fixed when the cases are built.
    Rgba Palette::*colour;
  };
  // Only the third case may use the warning colour. An unknown state and an unset relay both use
  // the muted colour, although the unset and unreached cases show the same text.
  const std::vector<Case> cases = {
      {"not known yet", std::nullopt, "connecting…", &Palette::text_muted},
      {"none set", Relay({std::nullopt, false}), "not connected", &Palette::text_muted},
      {"set and not reached", Relay({"https://relay.example.net", false}), "not connected", &Palette::warning},
      {"set and reached", Relay({"https://relay.example.net", true}), "connected · https://relay.example.net",
       &Palette::text_secondary},
  };
  for (const auto& c : cases) {
    Page p;
    p.set([&](ipc::View& v) { v.status.relay = c.relay; });
    p.frame();
    const Item* label = p.find(c.text, "label");
    ASSERT_TRUE(label) << c.what;
    EXPECT_EQ(label->colour, palette().*c.colour) << c.what;
  }
}

// If `public_relays_known()` were true, the assertion would stop the test, because the rest checks
// which of the two hint texts this build shows.
TEST(SettingsPage, RelayHintsPromiseOnlyTheRelaysThisBuildHas) {
  // This build names no standard relay: the page asks for a relay of one's own.
  ASSERT_FALSE(public_relays_known());
  Page p;
  // Turning on `share_screen` makes the relay hint appear on the page, which the two finds below
  // look for.
  p.set([](ipc::View& v) { v.config.share_screen = true; });
  p.frame();
  const RelayTexts own = relay_texts(false), public_ = relay_texts(true);
  EXPECT_TRUE(p.find(own.relay_hint, "hint"));
  EXPECT_FALSE(p.find(public_.relay_hint, "hint"));
  // These substring checks tie the test to the wording of both hint variants. A rewording in
  // `relay_texts` must be matched here.
  EXPECT_NE(own.relay_hint.find("a relay of your own"), std::string_view::npos);
  EXPECT_EQ(own.relayed_screens_hint.find("the public one"), std::string_view::npos);
  // A build with standard relays keeps the texts that promise them.
  EXPECT_NE(public_.relay_hint.find("free public relays"), std::string_view::npos);
  EXPECT_NE(public_.relayed_screens_hint.find("through the public one"), std::string_view::npos);
}

// A single Page is used for all cases, so the switches accumulate. This works because the recorder
// applies each SetConfig to its current View, as the last check in the loop confirms. The order of
// the cases therefore matters, as the inline notes say.
TEST(SettingsPage, EverySwitchChangesExactlyItsKey) {
  struct Case {
    const char* label;
    const char* key;
  };
  const Case cases[] = {
      {"Swap Cmd and Ctrl across platforms", "swap_meta_control"},
      {"Translate shortcuts across platforms", "remap_shortcuts"},
      {"Swap scroll direction across platforms", "swap_scroll_direction"},
      {"Turn the wheel round", "scroll_invert_y"},
      {"Turn sideways scrolling round", "scroll_invert_x"},
      {"Hide this cursor while away", "hide_cursor"},
      {"Send mouse motion while locked", "relative_mouse"},
      {"Push at an edge to pair what is beyond it", "nudge"},
      {"Include images", "share_clipboard_images"},
      {"Include files", "share_clipboard_files"},
      {"Find computers over Bluetooth", "bluetooth_discovery"},
      {"Keep this computer awake while another is using it", "keep_awake"},
      {"Start minimized", "start_minimized"},
      {"Show your phone's notifications on this computer too", "notification_toasts"},
      {"Tell me when computers come and go", "announce_computers"},
      {"Install updates by itself", "install_updates"},
      {"Show features in Labs", "labs"},
      {"Keep a detailed log next time", "detailed_log"},
      {"Send crash reports", "crash_reports"},
      {"Also through the meeting point, at lower quality", "mirror_relayed"},
      {"Let a device watching this computer black out its screens", "allow_blackout"},
      // Shown once the blackout above is allowed.
      {"Lock this computer when the watching ends", "lock_after_blackout"},
      {"Come back as a screen by itself", "resume_screen"},
      {"Show timings over the picture", "screen_timings"},
      // Last: switching these off hides the rows that need them.
      {"Let my phone watch this computer's screen", "share_screen"},
      {"Share clipboard", "share_clipboard"},
  };
  Page p;
  // With decoding ready, the "Screens from other computers" section is drawn, so the switches in
  // it can be found.
  p.set([](ipc::View& v) { v.status.screen_decode = ipc::Readiness::ready(); });
  p.frame();
  for (const auto& c : cases) {
    // A frame before each click lets rows revealed or hidden by the previous toggle settle into
    // the layout that `find` will search.
    p.frame();
    const Config before = p.link.current->config;
    p.click(c.label, "toggle");
    auto [base, edited] = p.only_change();
    // The base sent with the change must be the config the page was showing. A stale base would
    // fail here.
    EXPECT_EQ(base, before) << c.label;
    EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{c.key}) << c.label;
    // The next frame already shows the new position.
    EXPECT_EQ(p.link.current->config, edited);
  }
}

// The notice follows `app.detailed_log`, which describes this run, while the switch is present in
// both cases.
TEST(SettingsPage, TheDetailedRunIsSaidOnlyWhenThisRunIsOne) {
  for (const bool detailed : {false, true}) {
    Page p;
    p.app.detailed_log = detailed;
    p.frame();
    ASSERT_TRUE(p.find("Keep a detailed log next time", "toggle"));
    EXPECT_EQ(p.find("This run's log is the detailed one") != nullptr, detailed);
  }
}

// `dead_corners` is a bit mask, and each corner switch flips one bit. From 0, "Top right" gives 2
// (bit 1). From 3, "Top left" clears bit 0, giving 2. From 255, "Top left" gives 254, so the bits
// above it are kept. From 8, "Bottom left" sets bit 2, giving 12.
TEST(SettingsPage, CornerSwitchesChangeOneBit) {
  struct Case {
    uint8_t stored;
    const char* label;
    uint8_t expected;
  };
  const Case cases[] = {{0, "Top right", 2}, {3, "Top left", 2}, {255, "Top left", 254}, {8, "Bottom left", 12}};
  for (const auto& c : cases) {
    Page p;
    p.set([&](ipc::View& v) { v.config.dead_corners = c.stored; });
    p.frame();
    // The size slider is drawn only when one of the low four bits is set. So 0 hides it, while 3,
    // 255 and 8 show it.
    EXPECT_EQ(p.find("Corner size", "slider") != nullptr, (c.stored & 0x0F) != 0);
    p.click(c.label, "toggle");
    auto [base, edited] = p.only_change();
    EXPECT_EQ(edited.dead_corners, c.expected) << c.label;
    EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"dead_corners"});
  }
}

// `snap` clamps into the spec's range and rounds to the nearest step. For example, 274 ms with
// step 50 gives 250, 25.9 px with step 4 gives 24, and both 1.149 and 1.1500000000000001 give
// exactly 1.15. Out-of-range values clamp: 9 gives 3, 2000 or 1e308 gives 1000, and -5 gives 0.
// NaN falls to the minimum.
TEST(SettingsPage, SliderStepsRoundToTheNearestDecimal) {
  const SliderSpec speed{"Pointer speed", 0.25, 3, false, 0.05, "×"};
  const SliderSpec delay{"Wait at the edge", 0, 1000, false, 50, " ms"};
  const SliderSpec corner{"Corner size", 8, 200, false, 4, " px"};
  struct Case {
    const SliderSpec* spec;
    double in, out;
  };
  const Case cases[] = {{&speed, 1.1500000000000001, 1.15}, {&speed, 1.149, 1.15}, {&speed, 9, 3},
                        {&delay, 2000, 1000},               {&delay, 274, 250},    {&delay, -5, 0},
                        {&corner, 24, 24},                  {&corner, 25.9, 24},   {&speed, NAN, 0.25},
                        {&delay, 1e308, 1000}};
  // The comparison is exact equality, so `snap` must produce the same double as the literal, with
  // no representation error left over from the step arithmetic.
  for (const auto& c : cases) EXPECT_EQ(snap(c.in, *c.spec), c.out) << c.spec->label << " " << c.in;
}

// Each slider is clicked at a single point, three quarters along its rail. The click must send one
// SetConfig changing only that slider's key.
TEST(SettingsPage, SliderStoresWhenTheClickOnItsRailEnds) {
  struct Case {
    const char* label;
    const char* key;
  };
  const Case cases[] = {{"Wait at the edge", "switch_delay_ms"}, {"Or touch it twice", "switch_double_tap_ms"},
                        {"Edge resistance", "edge_resistance"},  {"Pointer speed", "pointer_speed"},
                        {"Scroll speed", "scroll_scale_y"},     {"Sideways", "scroll_scale_x"},
                        {"Dim the screens here", "dim_inactive"}, {"Largest item", "max_clipboard_mb"}};
  for (const auto& c : cases) {
    Page p;
    p.frame();
    const Item* s = p.find(c.label, "slider");
    ASSERT_TRUE(s) << c.label;
    // Three quarters along the rail: away from every default.
    Item at = *s;
    // Setting `x0` and `x1` equal makes the click land at one x position rather than the middle of
    // the slider's whole rectangle.
    at.rect.x0 = at.rect.x1 = s->rect.x0 + s->rect.width() * 0.75f;
    p.h.click(at, p.draw);
    auto [base, edited] = p.only_change();
    EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{c.key}) << c.label;
  }
  // The stored numbers are whole and on their steps; the dimming goes in as a fraction.
  Page p;
  p.frame();
  Item at = *p.find("Dim the screens here", "slider");
  at.rect.x0 = at.rect.x1 = at.rect.x0 + at.rect.width() * 0.5f;
  p.h.click(at, p.draw);
  auto [base, edited] = p.only_change();
  EXPECT_GT(edited.dim_inactive, 0.0);
  EXPECT_LE(edited.dim_inactive, 0.9);
  // Rounding to whole percents and taking the remainder modulo 5 checks that the fraction lies on
  // a five-percent step. For example, 0.45 gives 45 and a remainder of 0.
  EXPECT_EQ(std::fmod(std::round(edited.dim_inactive * 100), 5.0), 0.0);
}

// Out-of-range numbers and texts that look like format strings or Dear ImGui id separators ("##")
// are stored in the View. Drawing them over several frames must not send anything, so the page
// never "corrects" a stored value on its own.
TEST(SettingsPage, HostileStoredNumbersDrawAndSendNothingUntilMoved) {
  Page p;
  p.set([](ipc::View& v) {
    v.config.pointer_speed = NAN;
    v.config.edge_resistance = -1e308;
    v.config.scroll_scale_y = 1e308;
    v.config.switch_delay_ms = std::numeric_limits<uint64_t>::max();
    v.config.dim_inactive = 1e308;
    v.config.dead_corners = 255;
    v.config.device_name = std::string(10000, 'n') + "%s%n##\n\u200f";
    v.config.enter_command = "%s%n ## \n";
    v.config.terminal_apps = {"%s%n", "##", std::string(10000, 't')};
    v.blocked.clear();
    // A thousand blocked keys make the blocked section long. The label checked below shows that
    // each row is drawn with the short form of its key.
    for (int i = 0; i < 1000; ++i) v.blocked.insert("key" + std::to_string(i));
    for (uint64_t i = 0; i < 10000; ++i) {
      ipc::ClipEntry e;
      e.id = i;
      e.what = "%s%n##" + std::to_string(i);
      v.status.clip_history.push_back(e);
    }
  });
  for (int i = 0; i < 3; ++i) p.frame();
  EXPECT_TRUE(p.link.sent.empty());
  EXPECT_TRUE(p.find(mc::net::short_id("key999"), "label"));
  // The thousand blocked rows are put away so the rows below come into reach.
  p.click("Blocked computers", "section_header");
  // Several frames let the collapse of the section finish before rows further down are searched.
  for (int i = 0; i < 10; ++i) p.frame();
  // The user's texts are shown literally, never cut, never read as a format or an id.
  EXPECT_TRUE(p.find("%s%n", "label"));
  EXPECT_TRUE(p.find("##", "label"));
  // Ten thousand history entries are not all drawn. A button naming the total count stands in for
  // the rest.
  EXPECT_TRUE(p.find("Show all 10000", "button"));
  // The second "Remove" belongs to the "##" row: a click reaches that row only.
  std::vector<const Item*> removes;
  for (const auto& i : p.h.trace().items()) {
    if (i.kind == "button" && i.text == "Remove") removes.push_back(&i);
  }
  ASSERT_GE(removes.size(), 2u);
  Item hashes = *removes[0];
  p.h.click(hashes, p.draw);
  auto [base, edited] = p.only_change();
  // The edited set loses "##" alone and keeps the other two entries, which shows the button acted
  // on exactly one row.
  EXPECT_EQ(edited.terminal_apps.count("##"), 0u);
  EXPECT_EQ(edited.terminal_apps.size(), 2u);
}

// `terminal_apps` is a std::set, so adding an app that is already present could not duplicate it.
// The expected set is simply the old one plus the front app.
TEST(SettingsPage, TerminalsAndBlockedRows) {
  Page p;
  p.set([](ipc::View& v) {
    v.status.last_front_app = "org.example.Editor";
    v.config.terminal_apps = {"a.term", "b.term"};
    v.blocked = {"blockedkey0123456789"};
  });
  p.frame();
  EXPECT_TRUE(p.find("Last in front: org.example.Editor"));
  p.click("Treat as a terminal", "button");
  auto [b1, e1] = p.only_change();
  EXPECT_EQ(e1.terminal_apps, (std::set<std::string>{"a.term", "b.term", "org.example.Editor"}));
  // The recorder applied the change, so on this frame the front app counts as a terminal and its
  // button is gone.
  p.frame();
  EXPECT_TRUE(p.find("Last in front: org.example.Editor, a terminal"));
  EXPECT_FALSE(p.find("Treat as a terminal"));

  // Unblocking is its own request carrying the full key, not a SetConfig.
  p.click("Unblock", "button");
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::Unblock{"blockedkey0123456789"}));
}

// The "Home" button starts recording, and the prompt then names the action by its longer
// description. Cancel must send CancelRecording and clear `settings.recording` within the click's
// own frame.
TEST(SettingsPage, RecordingAHotkey) {
  Page p;
  p.frame();
  p.click("Home", "button");
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::StartRecording{}));
  p.link.sent.clear();
  p.frame();
  EXPECT_TRUE(p.find("Press the keys for \"Bring the pointer home\" now…"));

  // Cancel goes back to the chooser in the same frame.
  p.click("Cancel", "button");
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::CancelRecording{}));
  EXPECT_FALSE(p.app.settings.recording);
  p.link.sent.clear();

  // A chord taken over an existing one with the same chord: one entry, now at the end.
  mc::hotkeys::Chord end{.control = true, .alt = true, .key = mc::keys::KeyCode::End};
  mc::hotkeys::Chord f5{.control = true, .key = mc::keys::KeyCode::F5};
  // An existing list in which the End chord is bound to Lock. Recording the same chord for another
  // action must replace that entry.
  p.set([&](ipc::View& v) {
    v.config.hotkeys = {{end, mc::hotkeys::Action::simple(mc::hotkeys::Action::Kind::Lock)},
                        {f5, mc::hotkeys::Action::simple(mc::hotkeys::Action::Kind::Pause)}};
  });
  p.frame();
  EXPECT_TRUE(p.find("Replaced below"));
  // Every row's end sits inside the Hotkeys card.
  const Item* card = nullptr;
  // Takes the last card in trace order whose vertical span encloses the "Replaced below" label.
  // Each row end in the Hotkeys section is then checked against that card's right edge.
  for (const auto& i : p.h.trace().items()) {
    if (i.kind == "card" && i.rect.y0 < p.find("Replaced below")->rect.y0 &&
        i.rect.y1 > p.find("Replaced below")->rect.y1) {
      card = &i;
    }
  }
  ASSERT_TRUE(card);
  for (const auto& i : p.h.trace().items()) {
    if (i.text == "Remove" || i.text == "Replaced below" || i.text == "Built in") {
      EXPECT_LE(i.rect.x1, card->rect.x1) << i.text;
    }
  }
  // Starting a recording sends StartRecording. That request is discarded so the checks below see
  // only what the recorded chord causes.
  p.click("Go left", "button");
  p.link.sent.clear();
  // Handing the recorder a chord is what the page picks up on the next frame. It must then send
  // ClearRecorded first and the SetConfig second.
  p.link.recorded = end;
  p.frame();
  ASSERT_EQ(p.link.sent.size(), 2u);
  EXPECT_EQ(p.link.sent[0], Request(Request::ClearRecorded{}));
  auto* set = std::get_if<Request::SetConfig>(&p.link.sent[1].value);
  ASSERT_TRUE(set);
  EXPECT_EQ(changed_keys(*set->base, *set->config), std::vector<std::string>{"hotkeys"});
  // Two entries remain: F5 keeps its place, and the End chord's old Lock binding is dropped. The
  // chord comes back last with the new action, so each chord appears once.
  ASSERT_EQ(set->config->hotkeys.size(), 2u);
  EXPECT_EQ(set->config->hotkeys[0].chord, f5);
  EXPECT_EQ(set->config->hotkeys[1].chord, end);
  EXPECT_EQ(set->config->hotkeys[1].action, mc::hotkeys::Action::towards(mc::hotkeys::Direction::Left));
  EXPECT_FALSE(p.app.settings.recording);
}

// "Pause sharing" starts a recording. Collapsing the Hotkeys section must cancel it with one
// request, and the later frames must add none.
TEST(SettingsPage, ClosingHotkeysCancelsTheRecordingOnce) {
  Page p;
  p.frame();
  p.click("Pause sharing", "button");
  p.link.sent.clear();
  p.frame();
  p.click("Hotkeys", "section_header");
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::CancelRecording{}));
  // Long enough for the closing to run its course.
  for (int i = 0; i < 10; ++i) p.frame();
  EXPECT_EQ(p.link.sent.size(), 1u);
  // Closed: the body is not drawn; the state lasts across a page switch.
  EXPECT_FALSE(p.find("Add a hotkey for…"));
  // Switching to the map page and back shows that the collapsed state is kept in the app, not
  // rebuilt with the page.
  p.app.page = ui::Page::Map;
  p.frame();
  p.app.page = ui::Page::Settings;
  p.frame();
  EXPECT_FALSE(p.find("Add a hotkey for…"));
  EXPECT_TRUE(p.find("Hotkeys", "section_header"));
}

// A known name is used as it stands, even an empty one, which yields "Go to ". An unknown id shows
// its first ten characters, or the whole id when it is shorter. The nullopt case labels stopping
// being a screen.
TEST(SettingsPage, ActionLabels) {
  std::map<std::string, mc::device::DeviceInfo> known;
  known["id-of-desk"].name = "Desk";
  known["id-empty"].name = "";
  using A = mc::hotkeys::Action;
  struct Case {
    A action;
    const char* label;
  };
  const Case cases[] = {{A::go_to("id-of-desk"), "Go to Desk"},
                        {A::go_to("id-empty"), "Go to "},
                        {A::go_to("0123456789abcdef"), "Go to 0123456789"},
                        {A::go_to("short"), "Go to short"},
                        {A::be_driven_by(std::nullopt), "Stop being a screen"},
                        {A::be_driven_by("id-of-desk"), "Be a screen for Desk"},
                        {A::towards(mc::hotkeys::Direction::Down), "Go down"},
                        {A::simple(A::Kind::SendCtrlAltDel), "Send Ctrl+Alt+Del"}};
  for (const auto& c : cases) EXPECT_EQ(action_label(c.action, known), c.label);
}

// Thirteen entries with only the newest copyable. The finds show that `find` is not a plain
// substring search: "entry 1" must be absent while "entry 13" is present. So by default the oldest
// entry is hidden until "Show all 13" is clicked.
TEST(SettingsPage, ClipboardHistoryRequestsAndShowAll) {
  Page p;
  p.set([](ipc::View& v) {
    for (uint64_t i = 1; i <= 13; ++i) {
      ipc::ClipEntry e;
      e.id = i;
      e.what = "entry " + std::to_string(i);
      e.can_copy = i == 13;
      v.status.clip_history.push_back(e);
    }
  });
  p.frame();
  EXPECT_TRUE(p.find("entry 13"));
  EXPECT_TRUE(p.find("entry 2"));
  EXPECT_FALSE(p.find("entry 1"));
  p.click("Show all 13", "button");
  p.frame();
  EXPECT_TRUE(p.find("entry 1"));
  EXPECT_TRUE(p.find("Show fewer"));
  // Only entry 13 has `can_copy`, so the single "Copy" button found must send its id.
  p.click("Copy", "button");
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::CopyFromHistory{13}));
  p.link.sent.clear();
  p.click("Clear", "button");
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::ClearClipboardHistory{}));
  // Clearing the history also resets the show-all choice.
  EXPECT_FALSE(p.app.settings.clip_history_show_all);
}

// Clicking an appearance always sends a SetConfig. For System the change set is empty, which shows
// System is the default here; Dark and Light each change one key.
TEST(SettingsPage, AppearanceSendsEvenTheCurrentChoice) {
  using A = mc::config::Appearance;
  for (auto [label, value] : {std::pair{"System", A::System}, {"Dark", A::Dark}, {"Light", A::Light}}) {
    Page p;
    p.frame();
    p.click(label, "button");
    auto [base, edited] = p.only_change();
    EXPECT_EQ(edited.appearance, value);
    EXPECT_EQ(changed_keys(base, edited).size(), value == A::System ? 0u : 1u);
  }
}

// Each choice is clicked on a fresh Page, so each must differ from the default. Both desk choices
// store under the same key.
TEST(SettingsPage, ScreenChoicesStoreTheirKey) {
  struct Case {
    const char* label;
    const char* key;
  };
  for (const auto& c : {Case{"Larger text", "screen_desk"}, Case{"More space", "screen_desk"},
                        Case{"Sharp", "screen_motion"}}) {
    Page p;
    p.set([](ipc::View& v) { v.status.screen_decode = ipc::Readiness::ready(); });
    p.frame();
    p.click(c.label, "button");
    auto [base, edited] = p.only_change();
    EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{c.key}) << c.label;
  }
}

// One monitor can be captured. The second watcher names a peer the engine does not know and the
// largest 32-bit screen index. It must be described as "a device" on a "New screen", and its entry
// in `mirroring_relayed` adds the meeting-point note.
TEST(SettingsPage, WatchersAreListedAndStopped) {
  Page p;
  p.set([](ipc::View& v) {
    v.status.screen_capture = ipc::Capture::ready();
    v.engine.local.monitors.resize(1);
    v.engine.peers["phone"].name = "Phone";
    v.status.mirroring.push_back({"phone", 0, {1280, 720, 30, 100}});
    v.status.mirroring.push_back({"stranger", 4294967295u, {800, 600, 15, 100}});
    v.status.mirroring_relayed.insert({"stranger", 4294967295u});
  });
  p.frame();
  EXPECT_TRUE(p.find("Ready · 1 screen can be watched"));
  // A screen index of 0 is shown as "Screen 1", and a known peer is shown by its name.
  EXPECT_TRUE(p.find("Screen 1 · 1280×720 at 30 fps · watched by Phone"));
  EXPECT_TRUE(p.find("New screen · 800×600 at 15 fps · watched by a device · through the meeting point"));
  std::vector<Item> stops;
  for (const auto& i : p.h.trace().items()) {
    if (i.kind == "button" && i.text == "Stop") stops.push_back(i);
  }
  ASSERT_EQ(stops.size(), 2u);
  // The second "Stop" belongs to the second watcher, and the request must carry that watcher's
  // peer and index unchanged.
  p.h.click(stops[1], p.draw);
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::StopSharing{"stranger", 4294967295u}));
}

// The values stored with each id order the rows: gone-0, with 1000, is the oldest. With 8 rows all
// are shown directly. With 9, eight are shown and the ninth sits under a "1 more" header until it
// is opened.
TEST(SettingsPage, ForgottenRowsShowEightThenTheRestUnderAHeader) {
  for (size_t n : {8u, 9u}) {
    Page p;
    p.set([n](ipc::View& v) {
      for (size_t i = 0; i < n; ++i) v.config.forgotten_here["gone-" + std::to_string(i)] = 1000 + i;
    });
    p.frame();
    size_t undos = 0;
    for (const auto& i : p.h.trace().items()) undos += i.kind == "button" && i.text == "Undo";
    EXPECT_EQ(undos, 8u) << n;
    EXPECT_EQ(p.find("1 more", "header") != nullptr, n == 9) << n;
    if (n == 9) {
      p.click("1 more", "header");
      p.frame();
      std::vector<Item> all;
      for (const auto& i : p.h.trace().items()) {
        if (i.kind == "button" && i.text == "Undo") all.push_back(i);
      }
      ASSERT_EQ(all.size(), 9u);
      // The oldest is last: the row inside the header sends its own id.
      p.h.click(all[8], p.draw);
      ASSERT_EQ(p.link.sent.size(), 1u);
      EXPECT_EQ(p.link.sent[0], Request(Request::UndoForgetting{"gone-0"}));
    }
  }
}

// A computer forgotten only here and one forgotten by the group get different hover texts. They
// are ordered by stored value, newest first: 2000 before 1000.
TEST(SettingsPage, UndoSaysWhatItDoesForAComputerForgottenHereOrByTheGroup) {
  Page p;
  p.set([](ipc::View& v) {
    v.config.forgotten_here["here-only"] = 2000;
    v.config.forgotten["by-group"] = 1000;
  });
  p.frame();
  std::vector<Item> undos;
  for (const auto& i : p.h.trace().items())
    if (i.kind == "button" && i.text == "Undo") undos.push_back(i);
  // Newest first: the one forgotten here, then the group's.
  ASSERT_EQ(undos.size(), 2u);
  EXPECT_EQ(undos[0].hover,
            "Stop turning it away here. Your own computers that still trust it bring it back; anybody else's word for "
            "it is a question for you. It is not let in by this alone.");
  EXPECT_EQ(undos[1].hover,
            "Stop turning it away here. The rest of the group still has it forgotten. If a computer lists it, you are "
            "asked rather than it being turned away; or pair with it again. It is not let in by this alone.");
}

TEST(SettingsPage, NameGoesOutHalfASecondAfterTyping) {
  Page p;
  // The injected clock starts an hour after its epoch and only moves when the test advances it, so
  // the half-second wait is measured exactly.
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  p.app.settings.now = [&clock] { return clock; };
  p.set([](ipc::View& v) { v.config.device_name = "Desk"; });
  p.frame();
  p.click("Name", "field");
  // The click placed the caret at the end of "Desk", so the typed text is appended to it.
  p.with_io([](ImGuiIO& io) { io.AddInputCharactersUTF8(" two"); });
  p.frame();
  clock += std::chrono::milliseconds(499);
  p.frame();
  EXPECT_TRUE(p.link.sent.empty());
  // At 499 ms nothing has gone out, and at exactly 500 ms the name goes out. The final frame
  // checks that it is sent once, not on every later frame.
  clock += std::chrono::milliseconds(1);
  p.frame();
  auto [base, edited] = p.only_change();
  EXPECT_EQ(edited.device_name, "Desk two");
  EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"device_name"});
  p.frame();
  EXPECT_TRUE(p.link.sent.empty());
}

TEST(SettingsPage, PortTextsAndByteCounts) {
  const std::pair<const char*, std::optional<uint16_t>> ports[] = {
      {"+08080", 8080}, {" 8080 ", 8080}, {"65535", 65535}, {"0", std::nullopt},  {"70000", std::nullopt},
      {"-1", std::nullopt}, {"+", std::nullopt}, {"80 80", std::nullopt}, {"", std::nullopt}};
  // Leading and trailing blanks, a leading "+" and leading zeros are accepted. Zero, values above
  // 65535, signs other than "+", inner blanks, a lone "+" and empty text give no port.
  for (const auto& [text, port] : ports) EXPECT_EQ(sharing::open_port_number(text), port) << text;
  const std::pair<uint64_t, const char*> counts[] = {{999, "999 B"},      {1000, "1.0 KB"},    {1500, "1.5 KB"},
                                                     {9999, "10.0 KB"},   {12345, "12 KB"},    {999999, "1000 KB"},
                                                     {2500000, "2.5 MB"}, {1000000000000000, "1000 TB"}};
  // Units step by 1000. Below 10 units one decimal is kept, and 9999 rounds to "10.0 KB". From 10
  // units whole numbers are used, and 999999 stays "1000 KB" rather than moving to MB. TB is the
  // largest unit reached here, so 10^15 bytes is "1000 TB".
  for (const auto& [n, text] : counts) EXPECT_EQ(sharing::byte_count(n), text) << n;
}

// The port forward sections shown, with one paired computer to forward through.
void forwards_through_alpha(ipc::View& v) {
  v.config.labs = true;
  v.engine.known["peer-a"].name = "Alpha";
  v.config.paired["peer-a"] = {};
}

// A refused port sends nothing, and its reason appears on the next frame. A valid text with blanks
// and a "+" is stored as 3389, and the field is then emptied.
TEST(SettingsPage, OpeningAPortAndAddingAForward) {
  Page p;
  p.set(forwards_through_alpha);
  p.frame();
  // A refused port keeps the text and says why.
  p.click("Open a port", "field");
  p.with_io([](ImGuiIO& io) { io.AddInputCharactersUTF8("70000"); });
  p.frame();
  p.click("Open", "button");
  EXPECT_TRUE(p.link.sent.empty());
  p.frame();
  EXPECT_TRUE(p.find("A port is a number from 1 to 65535."));
  p.app.settings.open_port = " +3389 ";
  p.frame();
  p.click("Open", "button");
  auto [base, edited] = p.only_change();
  EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"open_ports"});
  EXPECT_EQ(edited.open_ports, (std::set<uint16_t>{3389}));
  EXPECT_EQ(p.app.settings.open_port, "");

  // A forward with no port to listen on is refused with the settings' own reason.
  p.click("Add port forward", "button");
  EXPECT_TRUE(p.link.sent.empty());
  p.frame();
  EXPECT_TRUE(p.find("Choose a port for this computer to listen on."));
  // The draft fields are the peer, listen port, host, target port and error. The host is trimmed
  // and its brackets removed, so " [::1] " is stored as "::1".
  p.app.settings.forward = {"peer-a", "2222", " [::1] ", "22", std::nullopt};
  p.frame();
  p.click("Add port forward", "button");
  auto [b2, e2] = p.only_change();
  EXPECT_EQ(changed_keys(b2, e2), std::vector<std::string>{"forwards"});
  ASSERT_EQ(e2.forwards.size(), 1u);
  EXPECT_EQ(e2.forwards[0], (mc::config::Forward{2222, "peer-a", "::1", 22, true}));
  // After adding, the draft keeps its peer and its host resets to "localhost", ready for the next
  // forward through the same computer.
  EXPECT_EQ(p.app.settings.forward.host, "localhost");
  EXPECT_EQ(p.app.settings.forward.peer, "peer-a");

  // The "To" field shows localhost while it is empty: left empty, it is localhost.
  p.app.settings.forward = {"peer-a", "2223", "  ", "3389", std::nullopt};
  p.frame();
  p.click("Add port forward", "button");
  auto [b3, e3] = p.only_change();
  ASSERT_FALSE(e3.forwards.empty());
  EXPECT_EQ(e3.forwards.back(), (mc::config::Forward{2223, "peer-a", "localhost", 3389, true}));
  p.frame();
  EXPECT_FALSE(p.find("No host was given."));
}

// The "To" fields left as they open show localhost and 3389 in grey: that is the forward added.
TEST(SettingsPage, AForwardLeftWithTheShownTargetGoesToIt) {
  Page p;
  p.set(forwards_through_alpha);
  p.frame();
  p.click("Choose a computer", "combo");
  p.frame();
  // The combo needs one frame after it is clicked before its entries exist. Choosing fills only
  // `forward.peer`.
  p.click("Alpha · not connected", "combo_entry");
  p.app.settings.forward.local_port = "2222";
  p.frame();
  ASSERT_EQ(p.app.settings.forward.host, "");
  ASSERT_EQ(p.app.settings.forward.port, "");
  p.click("Add port forward", "button");
  auto [base, edited] = p.only_change();
  ASSERT_EQ(edited.forwards.size(), 1u);
  EXPECT_EQ(edited.forwards[0], (mc::config::Forward{2222, "peer-a", "localhost", 3389, true}));
  p.frame();
  EXPECT_FALSE(p.find("localhost has no port 0 to connect to."));

  // What is typed wins over what is shown; typed text that is no port is refused, not replaced.
  const std::pair<settings::ForwardDraft, mc::config::Forward> cases[] = {
      {{"peer-a", "2222", "", " ", std::nullopt}, {2222, "peer-a", "localhost", 3389, true}},
      {{"peer-a", "2222", "db", "5432", std::nullopt}, {2222, "peer-a", "db", 5432, true}},
      {{"peer-a", "2222", "db", "x", std::nullopt}, {2222, "peer-a", "db", 0, true}},
      {{"peer-a", "", "", "", std::nullopt}, {0, "peer-a", "localhost", 3389, true}},
  };
  // Blank or empty target fields take the shown defaults. Text that is not a port, such as "x",
  // becomes 0 rather than the default, and an empty listen port also becomes 0.
  for (const auto& [draft, forward] : cases) EXPECT_EQ(sharing::drafted(draft), forward) << draft.port;
}

// A refusal under the forward form says what is still wrong as the form is mended, and goes
// once nothing is.
TEST(SettingsPage, AForwardsRefusalFollowsTheFormUntilItIsRight) {
  Page p;
  p.set(forwards_through_alpha);
  p.frame();
  p.click("Add port forward", "button");
  p.frame();
  EXPECT_TRUE(p.find("Choose a port for this computer to listen on."));
  p.app.settings.forward.local_port = "2222";
  p.app.settings.forward.port = "22";
  p.frame();
  EXPECT_FALSE(p.find("Choose a port for this computer to listen on."));
  const Item* now = p.find("Choose a computer for it to go through.");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->colour, palette().danger);
  p.app.settings.forward.peer = "peer-a";
  p.frame();
  EXPECT_FALSE(p.find("Choose a computer for it to go through."));
  EXPECT_FALSE(p.app.settings.forward.error);
  // A form never sent shows nothing, right or not.
  p.app.settings.forward.local_port.clear();
  p.frame();
  EXPECT_FALSE(p.find("Choose a port for this computer to listen on."));
  EXPECT_TRUE(p.link.sent.empty());
}

// A program built without an account's settings tells the person what they can do, not how it
// was built.
TEST(SettingsPage, AnAccountThatCannotSignInIsExplainedInThePersonsTerms) {
  Page p;
  p.set([](ipc::View& v) {
    v.account.state = ipc::AccountState::Unconfigured;
    v.account.missing = {"MARROWVANE_FIREBASE_PROJECT_ID"};
  });
  p.frame();
  // The explanation must appear exactly once. The loop below checks that none of the build-facing
  // words, including the missing setting's name, reach the page.
  EXPECT_EQ(p.h.trace().containing("Signing in to an account is not available in this copy of Marrowvane").size(), 1u);
  for (const char* built : {"build again", "MARROWVANE_FIREBASE", ".md", "not set up in this build"})
    EXPECT_TRUE(p.h.trace().containing(built).empty()) << built;
}

// Where this build cannot sign in, adding a computer does not send the user to an account.
TEST(SettingsPage, AddingAComputerPointsToTheAccountOnlyWhereSigningInIsSetUp) {
  // Only in the Unconfigured state is the account hint left out. The pairing text is shown once in
  // both states.
  for (const auto state : {ipc::AccountState::Unconfigured, ipc::AccountState::SignedOut}) {
    Page p;
    p.set([&](ipc::View& v) { v.account.state = state; });
    p.frame();
    const bool can_sign_in = state != ipc::AccountState::Unconfigured;
    EXPECT_EQ(p.h.trace().containing("Sign the same Google account in above").size(), can_sign_in ? 1u : 0u)
        << ipc::name(state);
    EXPECT_EQ(p.h.trace().containing("appears in the list on the left. Pair asks the person at it").size(), 1u)
        << ipc::name(state);
  }
}

TEST(SettingsPage, DropDownsPickTheRouteAndAForwardsComputer) {
  Page p;
  p.set([](ipc::View& v) {
    v.config.labs = true;
    for (const char* id : {"peer-a", "peer-b"}) {
      v.engine.known[id].id = id;
      v.config.paired[id] = {};
    }
    v.engine.known["peer-a"].name = "Alpha";
    v.engine.known["peer-a"].shares_internet = true;
    v.engine.known["peer-b"].name = "Beta";
    v.engine.known["peer-b"].shares_internet = true;
    // Only peer-a is connected, so peer-b's entries carry the "not connected" suffix.
    v.status.connected["peer-a"] = {};
  });
  p.frame();
  // Connected first; the one away says so.
  // A pop-up takes its place on the frame after it opens.
  p.click("This computer's own connection", "combo");
  p.frame();
  ASSERT_TRUE(p.find("Beta · not connected", "combo_entry"));
  // Picking a computer for the route sends RouteInternet at once with that peer's id.
  p.click("Alpha", "combo_entry");
  ASSERT_EQ(p.link.sent.size(), 1u);
  auto* route = std::get_if<Request::RouteInternet>(&p.link.sent[0].value);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->value, std::optional<std::string>("peer-a"));
  p.link.sent.clear();
  // Picking the route already set asks nothing of the core.
  p.frame();
  // The route is not part of the config, so the combo still shows the own connection. Picking that
  // entry again must send nothing.
  p.click("This computer's own connection", "combo");
  p.frame();
  p.click("This computer's own connection", "combo_entry");
  EXPECT_TRUE(p.link.sent.empty());

  // The forward's computer is chosen by its entry, and the forward goes through it.
  p.frame();
  p.click("Choose a computer", "combo");
  p.frame();
  // Choosing a forward's computer only fills the draft. The combo then shows the chosen name, and
  // the forward goes out only when it is added.
  p.click("Beta · not connected", "combo_entry");
  EXPECT_TRUE(p.link.sent.empty()) << "choosing is not yet adding";
  p.frame();
  ASSERT_TRUE(p.find("Beta", "combo"));
  p.app.settings.forward.local_port = "2222";
  p.app.settings.forward.host = "localhost";
  p.app.settings.forward.port = "22";
  p.frame();
  p.click("Add port forward", "button");
  auto [base, edited] = p.only_change();
  EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"forwards"});
  ASSERT_EQ(edited.forwards.size(), 1u);
  EXPECT_EQ(edited.forwards[0], (mc::config::Forward{2222, "peer-b", "localhost", 22, true}));
}

// On a core reporting Windows the switch is absent, and on Linux it is shown. The restart note
// appears only when the running cables differ from the stored setting.
TEST(SettingsPage, PhonesByCableRowsOnACoreOfThisSystem) {
  auto restarts = [](const Page& p) { return p.h.trace().containing("restart to apply").size(); };
  {
    Page p;
    p.set([](ipc::View& v) { v.facts.os = mc::device::Os::Windows; });
    p.frame();
    EXPECT_FALSE(p.find("Phones by cable", "toggle")) << "a core on another system shows no switch";
  }
  Page p;
  p.set([](ipc::View& v) {
    v.facts.os = mc::device::Os::Linux;
    v.status.cables_running = true;
  });
  p.frame();
  ASSERT_TRUE(p.find("Phones by cable", "toggle"));
  EXPECT_EQ(restarts(p), 0u);
  EXPECT_FALSE(p.find("Forget", "button")) << "no remembered phones";
  // Switching off sends `phones_by_cable` alone. Afterwards the setting and the running state
  // differ, so one restart note is expected.
  p.click("Phones by cable", "toggle");
  auto [base, edited] = p.only_change();
  EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"phones_by_cable"});
  EXPECT_FALSE(edited.phones_by_cable);
  p.frame();
  EXPECT_EQ(restarts(p), 1u) << "the running cables differ from the setting";

  const std::pair<std::set<std::string>, const char*> rows[] = {
      {{"P1"}, "1 phone uses the cable by itself when plugged in"},
      {{"P1", "P2"}, "2 phones use the cable by themselves when plugged in"},
  };
  // The row text follows the count, singular for one phone and plural for two. "Forget" sends its
  // own request rather than a SetConfig.
  for (const auto& row : rows) {
    const auto& phones = row.first;
    const char* text = row.second;
    p.set([&phones](ipc::View& v) { v.config.cable_phones = phones; });
    p.frame();
    EXPECT_TRUE(p.find(text)) << text;
    p.click("Forget", "button");
    ASSERT_EQ(p.link.sent.size(), 1u) << text;
    EXPECT_TRUE(std::holds_alternative<Request::ForgetCablePhones>(p.link.sent[0].value));
    p.link.sent.clear();
  }
}

// The install button names the offered version, and the request must carry that same version
// string.
TEST(SettingsPage, UpdateOfferInstallsItsVersion) {
  Page p;
  p.set([](ipc::View& v) {
    v.status.update.kind = ipc::State::Kind::Ready;
    v.status.update.available.version = "2.0.1";
  });
  p.frame();
  p.click("Install 2.0.1 now", "button");
  ASSERT_EQ(p.link.sent.size(), 1u);
  EXPECT_EQ(p.link.sent[0], Request(Request::InstallUpdate{"2.0.1"}));
}

// Both help buttons only change app state, setting the report, the wizard and the layout page, and
// send no request.
TEST(SettingsPage, HelpButtonsOpenTheReportAndTheSetup) {
  Page p;
  p.frame();
  p.click("Send a report…", "button");
  EXPECT_TRUE(p.app.report);
  p.click("Show the setup again", "button");
  EXPECT_TRUE(p.app.wizard);
  EXPECT_EQ(p.app.page, ui::Page::Layout);
  EXPECT_TRUE(p.link.sent.empty());
}

TEST(SettingsPage, LoginSwitchFollowsTheLoginList) {
  Page p;
  std::vector<bool> asked;
  std::optional<std::string> failure = "no autostart folder";
  // The hook is asked to change the login list first. A returned message stops the SetConfig and
  // is shown on the next frame, while an empty optional lets the change go out.
  p.app.settings.set_autostart = [&](bool on) {
    asked.push_back(on);
    return failure;
  };
  p.frame();
  p.click("Start when I sign in", "toggle");
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_TRUE(p.link.sent.empty());
  p.frame();
  EXPECT_TRUE(p.find("Could not change the login setting: no autostart folder"));
  failure.reset();
  // With the failure reset, the same click sends the setting, and the old message is gone on the
  // next frame.
  p.click("Start when I sign in", "toggle");
  auto [base, edited] = p.only_change();
  EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"autostart"});
  p.frame();
  EXPECT_FALSE(p.find("Could not change the login setting: no autostart folder"));
}

TEST(SettingsPage, CommandsAreStoredAsTyped) {
  Page p;
  p.frame();
  p.click("When the pointer arrives", "field");
  // Typing alone sends nothing. Leading and trailing blanks, "%s" and "##" must all be stored
  // exactly as typed.
  p.with_io([](ImGuiIO& io) { io.AddInputCharactersUTF8("  say %s ## hi "); });
  p.frame();
  EXPECT_TRUE(p.link.sent.empty());
  // Enter ends the field and stores the text with its blanks.
  p.with_io([](ImGuiIO& io) { io.KeysDown[ImGuiKey_Enter] = true; });
  p.with_io([](ImGuiIO& io) { io.KeysDown[ImGuiKey_Enter] = false; });
  p.frame();
  auto [base, edited] = p.only_change();
  EXPECT_EQ(edited.enter_command, "  say %s ## hi ");
  EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"enter_command"});
}

// The stored command holds two characters above U+FFFF. An edit at its end must send them back
// unchanged, with only the "!" added.
TEST(SettingsPage, CharactersBeyondSixteenBitsSurviveAnEditElsewhere) {
  Page p;
  p.set([](ipc::View& v) { v.config.exit_command = "say \U0001F600 \U0001D11E"; });
  p.frame();
  p.click("When it leaves", "field");
  p.with_io([](ImGuiIO& io) { io.AddInputCharactersUTF8("!"); });
  p.frame();
  p.with_io([](ImGuiIO& io) { io.KeysDown[ImGuiKey_Enter] = true; });
  p.with_io([](ImGuiIO& io) { io.KeysDown[ImGuiKey_Enter] = false; });
  p.frame();
  auto [base, edited] = p.only_change();
  EXPECT_EQ(edited.exit_command, "say \U0001F600 \U0001D11E!");
}

TEST(SettingsPage, NameIsLimitedTo64CharactersAndEmptySnapsBack) {
  Page p;
  p.set([](ipc::View& v) { v.config.device_name = "Desk"; });
  p.frame();
  p.click("Name", "field");
  // Holds the key, with or without Ctrl, for one frame, draws a second frame with it still held,
  // then releases it in a third.
  auto press = [&p](int key, bool ctrl) {
    p.with_io([&](ImGuiIO& io) {
      io.KeyCtrl = ctrl;
      io.KeyMods = ctrl ? ImGuiKeyModFlags_Ctrl : ImGuiKeyModFlags_None;
      io.KeysDown[key] = true;
    });
    p.h.frame(p.draw);
    p.with_io([&](ImGuiIO& io) {
      io.KeyCtrl = false;
      io.KeyMods = ImGuiKeyModFlags_None;
      io.KeysDown[key] = false;
    });
  };
  // Ctrl+A selects the whole name, so the typed text replaces "Desk" instead of being appended to
  // it.
  press(ImGuiKey_A, true);
  p.with_io([](ImGuiIO& io) {
    std::string text;
    for (int i = 0; i < 70; ++i) text += "é";
    io.AddInputCharactersUTF8(text.c_str());
  });
  p.frame();
  // 64 characters of two bytes each: the limit counts characters.
  EXPECT_EQ(p.app.edits.name.text.size(), 128u);
  press(ImGuiKey_Enter, false);
  p.frame();
  auto [base, edited] = p.only_change();
  EXPECT_EQ(edited.device_name.size(), 128u);
  EXPECT_EQ(changed_keys(base, edited), std::vector<std::string>{"device_name"});

  // Emptied and left, the field shows the configured name again and sends nothing.
  p.click("Name", "field");
  // Select all, then Delete, empties the field. Committing an empty name sends nothing, and the
  // field falls back to the configured name, which by now is the 128-byte one the recorder
  // applied.
  press(ImGuiKey_A, true);
  press(ImGuiKey_Delete, false);
  p.frame();
  EXPECT_EQ(p.app.edits.name.text, "");
  press(ImGuiKey_Enter, false);
  p.frame();
  EXPECT_TRUE(p.link.sent.empty());
  EXPECT_EQ(p.app.edits.name.text, p.link.current->config.device_name);
}

}  // namespace
}  // namespace marrowvane::ui::settings
