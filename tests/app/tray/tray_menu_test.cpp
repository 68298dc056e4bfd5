/*
 * Tests the tray menu, from a View to the clicks it yields. menu_model and computer_menus build
 * nested TrayEntry lists from a View and a time in milliseconds; build_items gives each entry that
 * has an action an id taken from that action's readable form; same_shape decides whether a new
 * list can change the host's menu in place. TrayMenu pushes the result to a host, here a
 * MemoryTray that counts whole new menus and changes made in place, and maps clicked ids back to
 * actions. effect_of then turns each action into a request for the core or a local effect.
 */
#include "app/tray/tray_menu.h"

#include <gtest/gtest.h>

#include "app/tray/model.h"
#include "app/ui/icon.h"
#include "app/ui/texts.h"
#include "core/identity.h"
#include "platform/memory/memory_tray.h"
#include "support/env_var.h"

namespace marrowvane::tray {
namespace {

namespace mc = marrowvane_core;
using mc::device::DeviceInfo;
using mc::rows::Row;

// A fixed now in milliseconds. Deadlines in the tests are set relative to it, so clock_time_of
// gives the same text on both sides of a comparison.
constexpr uint64_t kNow = 1'700'000'000'000;

// One monitor by default. A device with none gets a pointer entry only when it accepts input, as
// PointerTargets shows.
DeviceInfo device(std::string id, std::string name, int monitors = 1, bool input = false) {
  DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  for (int i = 0; i < monitors; ++i) d.monitors.push_back({});
  d.accepts_input = input;
  return d;
}

// A computer of the trust group, connected and placed, with a direct link.
void add_computer(ipc::View& v, const DeviceInfo& d, bool placed = true) {
  // Fills the four places the model reads: the engine's peers, its placed list, the status's
  // connected links, and the listed rows, marked online and trusted by hand.
  v.engine.peers[d.id] = d;
  if (placed) v.engine.placed.push_back({d, {}});
  mc::rows::Link link;
  link.direct = true;
  link.rtt_ms = 3;
  v.status.connected[d.id] = link;
  Row r;
  r.id = d.id;
  r.name = d.name;
  r.online = true;
  r.trust = mc::rows::Trust::ByHand;
  r.info = d;
  r.link = link;
  v.rows.push_back(r);
}

ipc::View view() { return ipc::View::start(); }

std::vector<std::string> labels(const std::vector<TrayEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

const TrayEntry* find(const std::vector<TrayEntry>& entries, std::string_view label) {
  for (const TrayEntry* e : flatten(entries))
    if (e->label == label) return e;
  return nullptr;
}

TEST(TrayModel, StatusLineAndTooltip) {
  struct Case {
    std::function<void(ipc::View&)> set;
    std::string status;
  };
  std::vector<Case> cases = {
      {[](ipc::View&) {}, "Looking for computers"},
      {[](ipc::View& v) { add_computer(v, device("s1", "Studio")); }, "Pointer here"},
      // Listed but not connected (paired and away, or nearby and not paired): no longer looking.
      {[](ipc::View& v) {
         mc::rows::Row row;
         row.id = "s1";
         row.name = "Studio";
         row.nearby = true;
         v.rows.push_back(row);
       },
       "Pointer here"},
      {[](ipc::View& v) { v.config.enabled = false; }, "Sharing paused"},
      {[](ipc::View& v) {
         add_computer(v, device("s1", "Studio"));
         v.engine.controlled_by = "s1";
       },
       "Controlled by Studio"},
      {[](ipc::View& v) { v.engine.controlled_by = "gone"; }, "Controlled by "},
      {[](ipc::View& v) {
         add_computer(v, device("s1", "Studio"));
         // Remote mode on s1 with the lock on names the peer the pointer is locked on.
         v.engine.mode = {mc::engine::Mode::Kind::Remote, "s1", {}};
         v.engine.locked = true;
       },
       "Pointer locked on Studio"},
  };
  // In every case entry 0 is a disabled status line and entry 1 a separator. A controlled_by
  // naming a peer the View does not know leaves the name empty.
  for (const auto& c : cases) {
    auto v = view();
    c.set(v);
    auto model = menu_model(v, kNow);
    EXPECT_EQ(model[0].label, c.status);
    EXPECT_FALSE(model[0].enabled);
    EXPECT_TRUE(model[1].label.empty());
    EXPECT_EQ(tooltip(v, kNow), "Marrowvane · " + c.status);
  }
}

TEST(TrayModel, PointerTargets) {
  auto v = view();
  add_computer(v, device("s1", "Studio"));
  add_computer(v, device("b2", "Same"));
  add_computer(v, device("a9", "Same"));
  add_computer(v, device("k1", "Keys", 0, true));
  add_computer(v, device("n1", "Nothing", 0, false));
  add_computer(v, device("u1", "Unplaced"), false);
  v.engine.mode = {mc::engine::Mode::Kind::Remote, "s1", {}};
  auto model = menu_model(v, kNow);
  // Entries 2 to 7 follow the status line and its separator: targets by name, two of one name
  // ordered by id, the current one marked and disabled, then the way home and a separator.
  // Unplaced and Nothing get no entry.
  std::vector<std::string> got = labels({model.begin() + 2, model.begin() + 8});
  // The two of one name each carry their key.
  const auto keyed = [](std::string_view id) { return "Send pointer to Same · key " + std::string(mc::identity::short_(id)); };
  EXPECT_EQ(got, (std::vector<std::string>{"Send pointer to Keys", keyed("a9"), keyed("b2"), "Studio · pointer here",
                                            "Bring pointer home", ""}));
  // The ids come from each action's readable form, so same-named peers are still told apart.
  EXPECT_EQ(model[3].action->readable(), "GoTo(\"a9\")");
  EXPECT_EQ(model[4].action->readable(), "GoTo(\"b2\")");
  EXPECT_FALSE(model[5].enabled);
  EXPECT_EQ(model[0].label, "Pointer on Studio");
  EXPECT_EQ(tooltip(v, kNow), "Marrowvane · Pointer on Studio");

  // With sharing paused the targets stay listed but disabled.
  v.config.enabled = false;
  EXPECT_FALSE(find(menu_model(v, kNow), "Send pointer to Keys")->enabled);
}

TEST(TrayModel, ComputerSubmenus) {
  auto v = view();
  add_computer(v, device("s1", "Studio"));
  // A finished test with a 4.21 ms median and 512 300 000 in the download rate's first field shows
  // as "4.2 ms" and "512 Mbit/s".
  mc::probe::LinkTest test;
  test.stage = mc::probe::Stage::done;
  test.latency = mc::probe::Latency{};
  test.latency->median_ms = 4.21;
  test.download = mc::probe::Rate{512'300'000, 0, 0};
  v.status.link_tests["s1"] = test;
  // Offline, not nearby, with info but no way to wake it.
  Row off;
  off.id = "o1";
  off.name = "Old";
  off.trust = mc::rows::Trust::ByHand;
  off.info = device("o1", "Old");
  v.rows.push_back(off);
  // Removing the copy's trust keeps it out of the submenus, so only Studio and Old get one.
  Row stranger = off;
  stranger.id = "x1";
  stranger.trust.reset();
  v.rows.push_back(stranger);

  auto menus = computer_menus(v.rows, v, kNow);
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(menus[0].label, "Studio");
  EXPECT_FALSE(menus[0].action);
  // Studio's submenu has six entries: a first line, the last test line, a separator, then
  // clipboard, files and the connection test.
  auto studio = labels(menus[0].children);
  ASSERT_EQ(studio.size(), 6u);
  EXPECT_EQ(studio[1], "Last test: 4.2 ms round trip · 512 Mbit/s from it");
  EXPECT_EQ((std::vector<std::string>(studio.begin() + 2, studio.end())),
            (std::vector<std::string>{"", "Send the clipboard", "Send files…", "Test connection"}));
  // Old is offline with no way to wake it, so its submenu holds only its state.
  EXPECT_EQ(labels(menus[1].children), (std::vector<std::string>{"Not connected"}));

  // Waking, then woken.
  menus[1].children.clear();
  // A wake entry in its info adds a separator and a wake line. While waking holds the peer the
  // line reads Waking… and is disabled; once cleared it carries the Wake action.
  v.rows[1].info->wake.push_back({});
  v.status.waking["o1"] = 1;
  auto waking = computer_menus(v.rows, v, kNow)[1].children;
  EXPECT_EQ(labels(waking), (std::vector<std::string>{"Not connected", "", "Waking…"}));
  EXPECT_FALSE(waking[2].enabled);
  v.status.waking.clear();
  EXPECT_EQ(computer_menus(v.rows, v, kNow)[1].children[2].action->readable(), "Wake(\"o1\")");

  // A second computer called Studio: each submenu and each screen entry names its own by its key.
  auto twin = device("s2", "Studio");
  twin.takes_screen = true;
  add_computer(v, twin);
  // Screen entries need screen sharing, labs and a ready extend status, along with a peer that
  // takes a screen over a direct link.
  v.config.share_screen = v.config.labs = true;
  v.status.screen_extend = ipc::Readiness::ready();
  menus = computer_menus(v.rows, v, kNow);
  const auto keyed = [](std::string_view id) { return "Studio · key " + std::string(mc::identity::short_(id)); };
  // The stranger in the list shares the old computer's name too.
  const std::string old = "Old · key " + std::string(mc::identity::short_("o1"));
  // Old carries its key too, though x1 gets no submenu of its own.
  EXPECT_EQ(labels(menus), (std::vector<std::string>{keyed("s1"), old, keyed("s2")}));
  EXPECT_TRUE(find(menu_model(v, kNow), "Use " + keyed("s2") + " as a screen"));
}

// Before the test is done there is no line. Done or failed with no numbers gives the found-nothing
// line, and an error text wins over the stage. 38.4 ms shows as "38" where 4.21 showed as "4.2";
// 2500 reads as "2.5 kbit/s" and 1e9 as "1.0 Gbit/s", download (from it) before upload (to it).
TEST(TrayModel, LastTestLines) {
  using mc::probe::Stage;
  mc::probe::LinkTest t;
  t.stage = Stage::latency;
  EXPECT_EQ(last_test_line(t), std::nullopt);
  t.stage = Stage::done;
  EXPECT_EQ(last_test_line(t), "Last test found nothing");
  t.stage = Stage::failed;
  EXPECT_EQ(last_test_line(t), "Last test found nothing");
  t.error = "It stopped answering.";
  EXPECT_EQ(last_test_line(t), "Last test failed: It stopped answering.");
  t.error.reset();
  t.stage = Stage::done;
  t.latency = mc::probe::Latency{};
  t.latency->median_ms = 38.4;
  t.upload = mc::probe::Rate{1e9, 0, 0};
  t.download = mc::probe::Rate{2500, 0, 0};
  EXPECT_EQ(last_test_line(t), "Last test: 38 ms round trip · 2.5 kbit/s from it · 1.0 Gbit/s to it");
}

// A test still running replaces the test entry with a disabled line that has no action.
TEST(TrayModel, RunningTestAndClipboardRefusals) {
  auto v = view();
  add_computer(v, device("s1", "Studio"));
  mc::probe::LinkTest running;
  running.stage = mc::probe::Stage::download;
  v.status.link_tests["s1"] = running;
  auto kids = computer_menus(v.rows, v, kNow)[0].children;
  EXPECT_EQ(kids.back().label, "Testing the connection…");
  EXPECT_FALSE(kids.back().enabled);
  EXPECT_FALSE(kids.back().action);

  const Row& row = v.rows[0];
  // Each later step adds a refusal that outranks the ones before it: the peer's clipboard off,
  // then the peer not connected, then a pause here, then sharing off here. The last one shows in
  // the submenu as a disabled line.
  EXPECT_EQ(ui::clipboard_send_refusal(row, v, kNow), std::nullopt);
  v.engine.peers["s1"].clipboard_off = true;
  EXPECT_EQ(ui::clipboard_send_refusal(row, v, kNow), "Clipboard sharing is off on Studio");
  v.engine.peers.erase("s1");
  EXPECT_EQ(ui::clipboard_send_refusal(row, v, kNow), "Studio is not connected");
  v.status.clipboard_paused_until = kNow + 60'000;
  EXPECT_EQ(ui::clipboard_send_refusal(row, v, kNow),
            "Clipboard sharing is paused here until " + ui::clock_time_of(kNow + 60'000));
  v.config.share_clipboard = false;
  EXPECT_EQ(ui::clipboard_send_refusal(row, v, kNow), "Clipboard sharing is off on this computer");
  auto off = computer_menus(v.rows, v, kNow)[0].children;
  EXPECT_TRUE(find(off, "Clipboard sharing is off on this computer"));
  EXPECT_FALSE(find(off, "Clipboard sharing is off on this computer")->enabled);
}

// A taker is a peer the engine holds as connected. The entry is absent with one taker and present
// with two.
TEST(TrayModel, SendToEveryComputerNeedsTwoTakers) {
  auto v = view();
  add_computer(v, device("s1", "Studio"));
  add_computer(v, device("l1", "Laptop"));
  v.engine.peers.erase("l1");  // online in the list but not connected: not a taker
  EXPECT_FALSE(find(menu_model(v, kNow), "Send the clipboard to every computer"));
  add_computer(v, device("m1", "Mini"));
  auto model = menu_model(v, kNow);
  const TrayEntry* all = find(model, "Send the clipboard to every computer");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->action->readable(), "SendClipboardToAll");
}

// Studio and Relayed differ only in Relayed's indirect link, which drops both screen entries for
// it.
TEST(TrayModel, ScreensOnlyOverDirectLinks) {
  auto v = view();
  auto d = device("s1", "Studio");
  d.takes_screen = true;
  d.extending = true;
  add_computer(v, d);
  auto r = device("r1", "Relayed");
  r.takes_screen = true;
  r.extending = true;
  add_computer(v, r);
  v.status.connected["r1"].direct = false;
  v.config.share_screen = true;
  v.config.labs = true;
  v.status.screen_extend = ipc::Readiness::ready();
  v.status.screen_decode = ipc::Readiness::ready();
  auto model = menu_model(v, kNow);
  EXPECT_TRUE(find(model, "Use Studio as a screen"));
  EXPECT_TRUE(find(model, "Be a screen for Studio"));
  EXPECT_FALSE(find(model, "Use Relayed as a screen"));
  EXPECT_FALSE(find(model, "Be a screen for Relayed"));
  // An invite sent to s1 turns its entry into a disabled note. Being driven by s1 offers stopping,
  // which maps to BeScreenFor with no peer. With labs off the note goes.
  v.status.extend_invites["s1"] = 1;
  v.status.driver = "s1";
  model = menu_model(v, kNow);
  EXPECT_FALSE(find(model, "Asked Studio to be a screen")->enabled);
  EXPECT_EQ(find(model, "Stop being a screen for Studio")->action->readable(), "BeScreenFor(None)");
  v.config.labs = false;
  EXPECT_FALSE(find(menu_model(v, kNow), "Asked Studio to be a screen"));
}

TEST(TrayModel, ClipboardSection) {
  auto v = view();
  auto model = menu_model(v, kNow);
  EXPECT_EQ(find(model, "Pause the clipboard for 15 minutes")->action->readable(), "PauseClipboard(Some(15))");
  EXPECT_EQ(find(model, "Pause the clipboard for an hour")->action->readable(), "PauseClipboard(Some(60))");
  // A deadline one millisecond ahead counts as paused: a disabled line, a resume entry and a
  // tooltip suffix. With now equal to the deadline, the pause entries return.
  v.status.clipboard_paused_until = kNow + 1;
  const std::string until = ui::clock_time_of(kNow + 1);
  model = menu_model(v, kNow);
  EXPECT_FALSE(find(model, "Clipboard paused until " + until)->enabled);
  EXPECT_EQ(find(model, "Resume the clipboard now")->action->readable(), "PauseClipboard(None)");
  EXPECT_EQ(tooltip(v, kNow), "Marrowvane · Looking for computers · clipboard paused until " + until);
  // A deadline passed, or clipboard sharing off: no pause shows.
  EXPECT_TRUE(find(menu_model(v, kNow + 1), "Pause the clipboard for an hour"));
  // With clipboard sharing off, neither pause nor resume shows, and the tooltip drops the
  // clipboard part.
  v.config.share_clipboard = false;
  model = menu_model(v, kNow);
  EXPECT_FALSE(find(model, "Resume the clipboard now"));
  EXPECT_FALSE(find(model, "Pause the clipboard for an hour"));
  EXPECT_EQ(tooltip(v, kNow), "Marrowvane · Looking for computers");
}

// The last four entries are the program's own. Pausing sharing turns the first of them into Resume
// sharing.
TEST(TrayModel, TheLastEntriesAreTheProgramsOwn) {
  auto v = view();
  auto model = menu_model(v, kNow);
  EXPECT_EQ(labels({model.end() - 4, model.end()}),
            (std::vector<std::string>{"Pause sharing", "Open Marrowvane", "Save a report to Downloads", "Quit Marrowvane"}));
  v.config.enabled = false;
  EXPECT_EQ(menu_model(v, kNow)[menu_model(v, kNow).size() - 4].label, "Resume sharing");
}

// Only entries with an action get ids, listed depth first. A repeat of the same readable action
// gets #2, counted across submenus. Separators keep their place; a line gets an empty id and stays
// disabled.
TEST(TrayModel, RepeatedActionsGetNumberedIds) {
  std::vector<TrayEntry> entries = {TrayEntry::item("a", {TrayAction::GoTo{"x"}}), TrayEntry::separator(),
                                    {"sub", {TrayEntry::item("b", {TrayAction::GoTo{"x"}})}, std::nullopt, true},
                                    TrayEntry::line("status")};
  std::vector<std::pair<std::string, TrayAction>> ids;
  auto menu = build_items(entries, ids);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].first, "GoTo(\"x\")");
  EXPECT_EQ(ids[1].first, "GoTo(\"x\")#2");
  EXPECT_EQ(menu[2].children[0].id, "GoTo(\"x\")#2");
  EXPECT_TRUE(menu[1].separator());
  EXPECT_EQ(menu[3].id, "");
  EXPECT_FALSE(menu[3].enabled);
}

// Labels and enabled states may differ and still count as the same shape. A changed action, a
// separator given a label, or an added entry does not.
TEST(TrayModel, ShapeIgnoresLabelsAndStatesOnly) {
  std::vector<TrayEntry> a = {TrayEntry::line("x"), TrayEntry::separator(), TrayEntry::item("Go", {TrayAction::Home{}})};
  auto b = a;
  b[0].label = "y";
  b[2].enabled = false;
  EXPECT_TRUE(same_shape(a, b));
  b[2].action = TrayAction{TrayAction::Quit{}};
  EXPECT_FALSE(same_shape(a, b));
  b = a;
  b[1].label = "now an item";
  EXPECT_FALSE(same_shape(a, b));
  b = a;
  b.push_back(TrayEntry::separator());
  EXPECT_FALSE(same_shape(a, b));
}

// Members start in declaration order: clicks_ exists before host_, whose click callback appends to
// it, and host_ exists before menu_, which takes its address.
class TrayMenuTest : public ::testing::Test {
 protected:
  std::vector<std::string> clicks_;
  native::MemoryTray host_{{[this](const std::string& id) { clicks_.push_back(id); }, nullptr}};
  TrayMenu menu_{&host_};
  TrayMenu::Instant t0_{};
};

TEST_F(TrayMenuTest, SmallestChange) {
  auto v = view();
  add_computer(v, device("s1", "Studio"));
  // Before any update the menu has already given the host the 32-pixel app icon and the bare
  // tooltip.
  ASSERT_TRUE(host_.icon());
  EXPECT_EQ(host_.icon()->width, 32u);
  EXPECT_EQ(host_.icon()->rgba, ui::app_icon(32));
  EXPECT_EQ(host_.tooltip(), "Marrowvane");
  auto first = std::make_shared<const ipc::View>(v);
  menu_.update(first, t0_, kNow);
  // new_menus counts whole menus handed to the host; changes_in_place counts updates that kept the
  // shape.
  EXPECT_EQ(host_.new_menus(), 1);
  EXPECT_EQ(host_.tooltip(), "Marrowvane · Pointer here");
  EXPECT_EQ(host_.menu()[0].label, "Pointer here");

  // An equal View: no call at all.
  menu_.update(std::make_shared<const ipc::View>(v), t0_, kNow);
  EXPECT_EQ(host_.new_menus(), 1);
  EXPECT_EQ(host_.changes_in_place(), 0);

  // Only the status line changes: in place.
  v.engine.controlled_by = "s1";
  menu_.update(std::make_shared<const ipc::View>(v), t0_, kNow);
  EXPECT_EQ(host_.new_menus(), 1);
  EXPECT_EQ(host_.changes_in_place(), 1);
  EXPECT_EQ(host_.menu()[0].label, "Controlled by Studio");
  EXPECT_EQ(host_.tooltip(), "Marrowvane · Controlled by Studio");

  // A new computer: a new menu.
  add_computer(v, device("m1", "Mini"));
  // A new computer adds entries, so the shape differs and the host gets a whole new menu.
  menu_.update(std::make_shared<const ipc::View>(v), t0_, kNow);
  EXPECT_EQ(host_.new_menus(), 2);

  // A click by the id build_items gave reaches the fixture's callback, and action_for turns it
  // back into an action. An id never issued gives nothing.
  ASSERT_TRUE(host_.click("GoTo(\"m1\")"));
  ASSERT_EQ(clicks_.size(), 1u);
  auto action = menu_.action_for(clicks_[0]);
  ASSERT_TRUE(action);
  EXPECT_EQ(effect_of(*action, v).request, ipc::Request(ipc::Request::GoToPeer{"m1"}));
  EXPECT_FALSE(menu_.action_for("GoTo(\"nobody\")"));
}

// With the same View pointer, the menu is rebuilt only once a full second of Instant has passed
// since the last build. 999 ms, or a clock gone back, keeps the old entries, even though kNow +
// 999 is past the kNow + 500 deadline.
TEST_F(TrayMenuTest, SameViewRebuildsOnlyAfterAWholeSecond) {
  auto v = view();
  v.status.clipboard_paused_until = kNow + 500;
  auto shared = std::make_shared<const ipc::View>(v);
  menu_.update(shared, t0_, kNow);
  ASSERT_TRUE(find(menu_.entries(), "Resume the clipboard now"));
  // The deadline passes, but less than a second went by (or the clock went back): no rebuild.
  menu_.update(shared, t0_ + std::chrono::milliseconds(999), kNow + 999);
  menu_.update(shared, t0_ - std::chrono::seconds(5), kNow + 999);
  EXPECT_TRUE(find(menu_.entries(), "Resume the clipboard now"));
  menu_.update(shared, t0_ + std::chrono::seconds(1), kNow + 1000);
  EXPECT_TRUE(find(menu_.entries(), "Pause the clipboard for an hour"));
  EXPECT_EQ(host_.tooltip(), "Marrowvane · Looking for computers");
  // Two whole menus: the first build and the rebuild after the pause ended, which changed the
  // shape.
  EXPECT_EQ(host_.new_menus(), 2);
}

TEST(TrayMenuNoHost, DoesNothing) {
  TrayMenu menu(nullptr);
  menu.update(std::make_shared<const ipc::View>(view()), {}, kNow);
  EXPECT_TRUE(menu.entries().empty());
  EXPECT_EQ(menu.tooltip(), "Marrowvane");
}

TEST(TrayEffects, ClicksBecomeRequests) {
  auto v = view();
  using R = ipc::Request;
  struct Case {
    TrayAction action;
    std::optional<ipc::Request> request;
  };
  std::vector<Case> cases = {
      {{TrayAction::Home{}}, R::ReturnHome{}},
      {{TrayAction::GoTo{"s1"}}, R::GoToPeer{"s1"}},
      {{TrayAction::UseAsScreen{"s1"}}, R::InviteExtend{"s1"}},
      {{TrayAction::BeScreenFor{std::nullopt}}, R::SetDriver{std::nullopt}},
      {{TrayAction::PauseClipboard{15}}, R::PauseClipboard{15}},
      {{TrayAction::SendClipboard{"s1"}}, R::SendClipboard{"s1"}},
      {{TrayAction::SendClipboardToAll{}}, R::SendClipboardToAll{}},
      {{TrayAction::Wake{"s1"}}, R::Wake{"s1"}},
      {{TrayAction::Open{}}, std::nullopt},
      {{TrayAction::Quit{}}, std::nullopt},
  };
  // Open and Quit send nothing to the core; their effects are local, as the checks after the loop
  // show.
  for (const auto& c : cases) EXPECT_EQ(effect_of(c.action, v).request, c.request) << c.action.readable();

  // Toggling pause sends SetConfig with the View's config as base and a copy with enabled flipped.
  auto pause = effect_of({TrayAction::TogglePause{}}, v).request;
  ASSERT_TRUE(pause);
  auto& set = std::get<R::SetConfig>(pause->value);
  EXPECT_TRUE(set.base->enabled);
  EXPECT_FALSE(set.config->enabled);

  // A report from the tray carries fixed words, sets reveal and leaves about off.
  auto report = effect_of({TrayAction::Report{}}, v).request;
  ASSERT_TRUE(report);
  auto& r = std::get<R::Report>(report->value);
  EXPECT_EQ(r.words, "Saved from the tray menu.");
  EXPECT_TRUE(r.reveal);
  EXPECT_FALSE(r.about);

  // A connection test asks the core and also brings the window forward with that peer noted.
  // Sending files asks nothing of the core and only names the peer.
  auto test = effect_of({TrayAction::TestLink{"s1"}}, v);
  EXPECT_EQ(test.request, R(R::TestLink{"s1"}));
  EXPECT_EQ(test.link_test_peer, "s1");
  EXPECT_TRUE(test.bring_front);
  auto files = effect_of({TrayAction::SendFiles{"s1"}}, v);
  EXPECT_FALSE(files.request);
  EXPECT_EQ(files.send_files_to, "s1");
  EXPECT_TRUE(effect_of({TrayAction::Open{}}, v).bring_front);
  EXPECT_TRUE(effect_of({TrayAction::Quit{}}, v).quit);
}

}  // namespace
}  // namespace marrowvane::tray
