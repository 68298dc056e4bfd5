// A window's edited settings taken onto the running ones, and the change routine they share
// with every other settings change.
#include <cmath>

#include "app/runtime/peers/peer_services.h"
#include "app/runtime/requests.h"
#include "app/runtime/settings_change.h"
#include "core/files.h"
#include "core/log.h"
#include "core/seal.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
using mc::config::Config;

// Helpers over the shared state: a copy of the running config, and the posted commands reduced to
// names.
class SettingsChangeTest : public CoreFixture {
 protected:
  // Copies the config while holding its lock, so later changes do not move a value already read.
  Config running() { return *s->config.lock(); }
  // Drains the posted commands and names them in order. The four kinds the tests check get their
  // own names, and every other kind becomes "other".
  std::vector<std::string> command_names() {
    std::vector<std::string> out;
    for (auto& c : posted()) {
      if (c.get_if<RuntimeCommand::RestartRouting>()) out.push_back("RestartRouting");
      else if (c.get_if<RuntimeCommand::RestartForwards>()) out.push_back("RestartForwards");
      else if (c.get_if<RuntimeCommand::StopSharingScreens>()) out.push_back("StopSharingScreens");
      else if (c.get_if<RuntimeCommand::AdjustAllStreams>()) out.push_back("AdjustAllStreams");
      else out.push_back("other");
    }
    return out;
  }
};

// SetConfig carries the window's base copy and its edited copy. Only the fields that differ
// between the two are written onto the running config, so a change the core made in the meantime
// survives.
TEST_F(SettingsChangeTest, OnlyWhatTheWindowChangedIsTakenAndTheCoresOwnPartsStay) {
  const Config base = running();
  // Meanwhile the core changed a setting and paired a computer.
  update_config(*s, [](Config& c) { c.max_clipboard_mb = 77; });
  s->config.lock()->paired["P"] = mc::config::Paired{"Pea"};
  // Drains the commands caused by the core's own change, so they are not mixed into what the
  // request posts.
  posted();
  Config edited = base;
  edited.share_screen = !base.share_screen;
  // Paired entries belong to the core. The window's Q is dropped, while P, added by the core,
  // stays.
  edited.paired["Q"] = mc::config::Paired{"renamed in the window"};
  const uint64_t steps = s->pointer.steps.load();
  apply_request(s, ipc::Request::SetConfig{base, edited});
  const Config now = running();
  EXPECT_EQ(now.max_clipboard_mb, 77u);
  EXPECT_EQ(now.share_screen, edited.share_screen);
  EXPECT_TRUE(now.paired.contains("P"));
  EXPECT_FALSE(now.paired.contains("Q")) << "the core's own parts are never taken from a window";
  EXPECT_GT(s->pointer.steps.load(), steps + 1) << "the settings step, then the screen-state pushes";
  EXPECT_EQ(Config::load().share_screen, edited.share_screen) << "saved";
}

// With identical copies nothing merges. Still, exactly one step runs, the file is written, no
// account sync is asked for, and no command is posted.
TEST_F(SettingsChangeTest, AWindowCopyEqualToItsBaseChangesNothingButStillSavesAndSteps) {
  const Config base = running();
  const uint64_t steps = s->pointer.steps.load();
  s->account_sync_wanted = false;
  apply_request(s, ipc::Request::SetConfig{base, base});
  EXPECT_EQ(running(), base);
  EXPECT_EQ(s->pointer.steps.load(), steps + 1);
  EXPECT_FALSE(s->account_sync_wanted.load());
  EXPECT_TRUE(command_names().empty());
  EXPECT_TRUE(std::filesystem::exists(folder / "config.json"));
}

TEST_F(SettingsChangeTest, AMergeThatDoesNotReadBackTakesTheWindowsWholeCopyAndKeepsTheCoresParts) {
  const Config base = running();
  s->config.lock()->paired["P"] = mc::config::Paired{"Pea"};
  Config edited = base;
  // NaN compares unequal to itself, so the edited copy cannot be compared field by field against
  // the base.
  edited.pointer_speed = std::nan("");
  edited.labs = true;
  edited.hide_cursor = !base.hide_cursor;
  mc::log::Capture capture;
  // The merge falls back to the window's whole copy and logs that it did. The core-owned paired
  // entry P still stays.
  apply_request(s, ipc::Request::SetConfig{base, edited});
  bool logged = false;
  // Looks for the fallback record from the runtime target, whatever reason appears in the
  // parentheses.
  for (const auto& r : capture.records())
    logged |= r.target == "marrowvane::runtime" &&
              r.message.starts_with("could not tell which settings the window changed (") &&
              r.message.ends_with("); taking all of its copy");
  EXPECT_TRUE(logged);
  const Config now = running();
  EXPECT_TRUE(now.labs);
  EXPECT_EQ(now.hide_cursor, edited.hide_cursor);
  EXPECT_TRUE(now.paired.contains("P"));
}

TEST_F(SettingsChangeTest, EachKindOfChangeSetsOffItsOwnConsequences) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::vector<std::string> commands;
    bool prefs;
  };
  // Each case edits one field and names the commands it must post and whether it counts as a
  // preference. Only the pointer speed is a preference, so only that case asks for account sync
  // and moves prefs_updated_at.
  const std::vector<Case> cases = {
      {"proxy port", [](Config& c) { c.proxy_port = c.proxy_port + 1; }, {"RestartRouting"}, false},
      {"a forward's host",
       [](Config& c) {
         // A config without any forward gets one added, and that addition is itself the change
         // under test.
         if (c.forwards.empty()) c.forwards.push_back({9000, "B", "db", 5432, true});
         else c.forwards[0].host += "x";
       },
       {"RestartForwards"},
       false},
      {"pointer speed", [](Config& c) { c.pointer_speed += 0.5; }, {}, true},
      {"screen sharing off", [](Config& c) { c.share_screen = false; }, {"StopSharingScreens"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drains leftover commands, so command_names sees only this case's commands.
    posted();
    const Config base = running();
    Config edited = base;
    c.edit(edited);
    s->account_sync_wanted = false;
    apply_request(s, ipc::Request::SetConfig{base, edited});
    EXPECT_EQ(command_names(), c.commands);
    EXPECT_EQ(s->account_sync_wanted.load(), c.prefs);
    if (c.prefs) {
      // A preference change must move the stamp forward by at least one.
      EXPECT_GE(running().prefs_updated_at, base.prefs_updated_at + 1);
    } else {
      EXPECT_EQ(running().prefs_updated_at, base.prefs_updated_at);
    }
  }
}

// The system is asked to stay awake only while another computer drives this one and the
// setting is on; the setting is kept for the roles that show screens.
TEST_F(SettingsChangeTest, KeepAwakeAsksTheSystemOnlyWhileAnotherComputerDrivesThisOne) {
  // Each case starts with the setting flipped the other way, in both the config and the runtime
  // flag, so every edit is a real change. The platform's call text records what the system was
  // asked.
  struct Case {
    std::optional<std::string> driver;
    bool on;
    const char* asked;
  } cases[] = {{std::nullopt, true, "keep_awake off"}, {"B", true, "keep_awake on"}, {"B", false, "keep_awake off"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    (*s->pointer.engine.lock())->controlled_by = c.driver;
    s->config.lock()->keep_awake = !c.on;
    s->keep_awake = !c.on;
    const Config base = running();
    Config edited = base;
    edited.keep_awake = c.on;
    const size_t before = platform->calls_of("keep_awake ").size();
    apply_request(s, ipc::Request::SetConfig{base, edited});
    const auto asked = platform->calls_of("keep_awake ");
    ASSERT_EQ(asked.size(), before + 1);
    // With no driver, turning the setting on still asks the system for off. Only with B driving
    // does on become on, while the flag and the config take the new value in every case.
    EXPECT_EQ(asked.back(), c.asked);
    EXPECT_EQ(s->keep_awake.load(), c.on);
    EXPECT_EQ(running().keep_awake, c.on);
  }
  // Another setting leaves the system's keep-awake alone.
  const size_t before = platform->calls_of("keep_awake ").size();
  const Config base = running();
  Config edited = base;
  edited.pointer_speed += 0.5;
  // A pointer-speed change leaves the keep_awake call count unchanged.
  apply_request(s, ipc::Request::SetConfig{base, edited});
  EXPECT_EQ(platform->calls_of("keep_awake ").size(), before);
}

TEST_F(SettingsChangeTest, APreferenceChangedHereIsStampedAndSyncedOneTakenFromElsewhereIsNot) {
  struct Case {
    const char* name;
    bool stamp_prefs;
    uint64_t before;
    uint64_t wall_ms;
    uint64_t want;  // 0: the stamp stays as it was
  };
  // 2^52 is the bound these cases test. A stamp at the bound still advances by one, and a stamp
  // above it gives way to the clock.
  const uint64_t limit = uint64_t{1} << 52;
  // Traced: while the stamp is at most the limit, the new stamp is the larger of the clock and
  // stamp + 1. So 5 gives the clock, 1.8e12 gives 1.8e12 + 1, and the limit gives limit + 1. Past
  // the limit the clock wins. A zero clock with a zero stamp gives 1.
  const Case cases[] = {
      {"a clock ahead of the stamp gives the clock", true, 5, 1'700'000'000'000, 1'700'000'000'000},
      {"a stamp ahead of the clock gives one more", true, 1'800'000'000'000, 1'700'000'000'000, 1'800'000'000'001},
      {"a stamp at the limit still gives one more", true, limit, 1'700'000'000'000, limit + 1},
      {"a stamp past the limit gives way to the clock", true, limit + 1, 1'700'000'000'000, 1'700'000'000'000},
      {"a clock before 1970 with no stamp gives 1", true, 0, 0, 1},
      {"taken from elsewhere: no new stamp", false, 5, 1'700'000'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s->config.lock()->prefs_updated_at = c.before;
    clock.set_wall_ms(c.wall_ms);
    s->account_sync_wanted = false;
    // The third argument says whether the change was made here. Only then is the stamp moved and
    // an account sync asked for.
    update_config(*s, [](Config& config) { config.pointer_speed += 0.25; }, c.stamp_prefs);
    EXPECT_EQ(running().prefs_updated_at, c.want ? c.want : c.before);
    EXPECT_EQ(s->account_sync_wanted.load(), c.stamp_prefs);
  }
  // A change of no preference stamps nothing, whoever makes it.
  s->account_sync_wanted = false;
  const uint64_t stamp = running().prefs_updated_at;
  // last_seen is not a preference, so with no flag passed the stamp and the sync flag are both
  // left alone.
  update_config(*s, [](Config& config) { config.last_seen["B"] = 1; });
  EXPECT_EQ(running().prefs_updated_at, stamp);
  EXPECT_FALSE(s->account_sync_wanted.load());
}

TEST_F(SettingsChangeTest, AFailedSaveIsShownToTheWindowsUntilTheNextChangeSavesAgain) {
  struct Case {
    std::string name;
    std::function<void(SharedState&)> change;
  };
  const std::vector<Case> cases{
      {"a change made here", [](SharedState& st) { update_config(st, [](Config& c) { c.max_clipboard_mb += 1; }); }},
      {"a window's copy",
       [](SharedState& st) {
         const Config base = *st.config.lock();
         Config edited = base;
         edited.max_clipboard_mb += 1;
         set_config_from_window(st, base, edited);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault fails the write step of each file write until it is cleared. The change therefore
    // lands in memory but not in the file.
    mc::files::testing::set_write_fault([](mc::files::WriteStep step) { return step == mc::files::WriteStep::Write; });
    // view_version is the counter the windows follow, so it must rise for them to pick up the
    // error.
    const uint64_t version = s->feed.view_version.load();
    c.change(*s);
    mc::files::testing::set_write_fault(nullptr);
    auto shown = s->feed.status.lock()->action_error;
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, ipc::ActionError::Kind::save);
    EXPECT_FALSE(shown->text.empty());
    EXPECT_GT(s->feed.view_version.load(), version) << "the windows are told";
    EXPECT_NE(Config::load().max_clipboard_mb, running().max_clipboard_mb) << "the file kept the old settings";

    // The next change saves the whole settings, the failed one's change with it.
    c.change(*s);
    // The second change bumps max_clipboard_mb again, and the save writes the whole running
    // config. The file catches up on both increments and the save error is cleared.
    EXPECT_FALSE(s->feed.status.lock()->action_error);
    EXPECT_EQ(Config::load().max_clipboard_mb, running().max_clipboard_mb);
  }
}

TEST_F(SettingsChangeTest, ASaveThatGoesThroughLeavesAnotherActionsFailureShown) {
  s->feed.status.lock()->action_error = ipc::ActionError{ipc::ActionError::Kind::forget, "no answer"};
  // A successful save clears only a save error. The forget error set before it stays shown.
  update_config(*s, [](Config& c) { c.max_clipboard_mb += 1; });
  auto shown = s->feed.status.lock()->action_error;
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, ipc::ActionError::Kind::forget);
}

TEST_F(SettingsChangeTest, TurningClipboardSharingOffEndsAPause) {
  s->config.lock()->share_clipboard = true;
  // Five minutes puts the pause end at now plus 5 × 60,000 ms.
  apply_request(s, ipc::Request::PauseClipboard{5});
  EXPECT_EQ(s->feed.status.lock()->clipboard_paused_until, clock.wall_ms() + 5 * 60'000);
  const Config base = running();
  Config edited = base;
  edited.share_clipboard = false;
  // Turning sharing off clears the pause in both the runtime and the status feed, and marks the
  // clipboard as off in the local info.
  apply_request(s, ipc::Request::SetConfig{base, edited});
  EXPECT_FALSE(s->clipboard_paused_until.lock()->has_value());
  EXPECT_FALSE(s->feed.status.lock()->clipboard_paused_until.has_value());
  EXPECT_TRUE(s->local_info->read()->clipboard_off);
}

// A pause of no length is no pause: it resumes sharing, also from a running pause.
TEST_F(SettingsChangeTest, APauseOfNoMinutesResumes) {
  mc::log::Capture log;
  s->config.lock()->share_clipboard = true;
  // A zero pause with no pause running clears nothing and logs nothing. Only the five-minute pause
  // and its ending by a zero pause are logged.
  apply_request(s, ipc::Request::PauseClipboard{0});
  EXPECT_FALSE(s->clipboard_paused_until.lock()->has_value());
  apply_request(s, ipc::Request::PauseClipboard{5});
  apply_request(s, ipc::Request::PauseClipboard{0});
  EXPECT_FALSE(s->clipboard_paused_until.lock()->has_value()) << "the running pause ended";
  EXPECT_FALSE(s->feed.status.lock()->clipboard_paused_until.has_value());
  std::vector<std::string> paused;
  for (const auto& r : log.records())
    if (r.message.starts_with("clipboard ")) paused.push_back(r.message);
  EXPECT_EQ(paused, (std::vector<std::string>{"clipboard paused for 5 minutes", "clipboard resumed"}));
}

// The engine's clipboard follows the setting and a pause: sharing stopped for a while, with a
// settings change meanwhile, leaves it on for when sharing restarts.
TEST_F(SettingsChangeTest, TheEnginesClipboardFollowsTheSettingAndAPauseButNotAStopOfAllSharing) {
  // Reads the engine's own copy of share_clipboard, not the config's.
  auto engine_shares = [&] { return (*s->pointer.engine.lock())->settings.share_clipboard; };
  update_config(*s, [](Config& c) { c.share_clipboard = true; });
  // A settings change is made while all sharing is stopped. Once sharing restarts, the engine's
  // clipboard is still on.
  s->net->peers().set_sharing_stopped("Sharing is stopped on this computer");
  update_config(*s, [](Config& c) { c.max_clipboard_mb += 1; });
  s->net->peers().set_sharing_stopped(std::nullopt);
  EXPECT_TRUE(engine_shares());
  // A running pause turns the engine's clipboard off at the next settings change. A pause request
  // with no minutes ends the pause and turns it back on without another change.
  apply_request(s, ipc::Request::PauseClipboard{5});
  update_config(*s, [](Config& c) { c.max_clipboard_mb += 1; });
  EXPECT_FALSE(engine_shares());
  apply_request(s, ipc::Request::PauseClipboard{std::nullopt});
  EXPECT_TRUE(engine_shares());
  update_config(*s, [](Config& c) { c.share_clipboard = false; });
  EXPECT_FALSE(engine_shares());
}

TEST_F(SettingsChangeTest, ASettingsChangeNeverUndoesAPairingTheNetworkMadeMeanwhile) {
  // The network pairs a computer; before its event is handled a window's change arrives.
  s->paired->write()->emplace("N", mc::config::Paired{"New"});
  // The window's base copy is taken after N was written into the shared paired map, and the
  // applied change must leave N there.
  const Config base = running();
  Config edited = base;
  edited.dim_inactive = 0.5;
  apply_request(s, ipc::Request::SetConfig{base, edited});
  EXPECT_TRUE(s->paired->read()->contains("N"));
}

// config.json failed to read at start and reads again later.
class RereadTest : public SettingsChangeTest {
 protected:
  // The config file sits in the fixture's temporary folder.
  std::filesystem::path file() { return folder / "config.json"; }
  // A folder where the file should be makes the load fail with something other than "not found".
  void load_unreadable() {
    // The directory makes the load fail, the guard check confirms the failure was registered, and
    // the flag then marks this run as one that started with an unreadable file.
    std::filesystem::create_directories(file());
    Config::load();
    ASSERT_TRUE(mc::config::testing::is_guarded(file()));
    s->config_unreadable_at_start = true;
  }
  void replace_with(const std::string& text) {
    // Removes the directory left by load_unreadable, then writes the given text as the file in one
    // atomic step.
    std::filesystem::remove_all(file());
    ASSERT_TRUE(mc::files::write_atomic(file(), text));
  }
  // Clears the config registries, so a guarded file from one test does not carry into the next.
  void TearDown() override { mc::config::testing::reset_registries(); }
};

TEST_F(RereadTest, TheFileIsTakenOnOnceKeepingWhatTheRunLearnt) {
  reread_config(*s);  // read fine at start: nothing happens
  EXPECT_EQ(running().device_name, "Here");

  load_unreadable();
  // This run learns two things: a pairing of P and an engine record for K.
  s->paired->write()->emplace("P", mc::config::Paired{"Paired this run"});
  engine_step(*s, [&](Engine& e, Effects&) { e.known.emplace("K", computer("K", "Known this run")); });
  s->account_sync_wanted = false;
  posted();
  // The file is still a directory, so the reread changes nothing.
  reread_config(*s);
  EXPECT_EQ(running().device_name, "Here") << "still unreadable";

  // The file renames this computer to Desk, sets a proxy port, and lists K under another name and
  // a new computer F.
  replace_with(R"({"device_name": "Desk", "proxy_port": 3128,
                  "known_devices": {"K": {"id": "K", "name": "From the file", "os": "Linux", "monitors": []},
                                    "F": {"id": "F", "name": "Filed", "os": "Linux", "monitors": []}}})");
  reread_config(*s);
  EXPECT_EQ(running().device_name, "Desk");
  EXPECT_EQ(s->local_info->read()->name, "Desk");
  EXPECT_EQ((*s->pointer.engine.lock())->local.name, "Desk");
  EXPECT_TRUE(s->account_sync_wanted.load()) << "a new name is synced";
  EXPECT_TRUE(s->paired->read()->contains("P"));
  {
    auto engine = s->pointer.engine.lock();
    EXPECT_EQ((*engine)->known.at("K").name, "Known this run") << "the engine's record is kept";
    EXPECT_EQ((*engine)->known.at("F").name, "Filed");
  }
  auto names = command_names();
  // Among the routing and forward settings only the proxy port changed, so routing restarts once
  // and forwards never restart.
  EXPECT_EQ(std::count(names.begin(), names.end(), "RestartRouting"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "RestartForwards"), 0) << "only the proxy port changed";
  // The file is rewritten with the merged result, including the pairing made this run.
  const Config saved = Config::load();
  EXPECT_EQ(saved.device_name, "Desk");
  EXPECT_EQ(saved.proxy_port, 3128);
  EXPECT_TRUE(saved.paired.contains("P"));

  // Once per run: a later edit of the file is not taken on.
  replace_with(R"({"device_name": "Elsewhere"})");
  reread_config(*s);
  EXPECT_EQ(running().device_name, "Desk");
}

TEST_F(RereadTest, AFileWithoutItsSealComesInDistrusted) {
  load_unreadable();
  // This folder is sealed: a key from an earlier run, and a seal that does not fit what is read.
  auto key = mc::seal::Key::from_bytes(std::string(32, 's'));
  ASSERT_TRUE(key);
  // The folder is registered with a key in the read state, so a seal is expected for whatever is
  // read.
  mc::seal::SealKeys::register_folder(folder, mc::seal::KeyState::Read, key);
  s->paired->write()->emplace("P", mc::config::Paired{"Paired this run"});
  replace_with(R"({"paired": {"intruder": {"name": "I"}}, "enter_command": "touch /tmp/x", "proxy_port": 3128})");
  // The seal is written over a different text than the file holds, so it does not fit.
  ASSERT_TRUE(mc::seal::write_seal(folder, *key, R"({"paired": {}})"));
  // The mismatched seal marks the config as distrusted. The file's paired entries and
  // enter_command are not taken, while its other fields, such as the proxy port, are.
  reread_config(*s);
  EXPECT_TRUE(mc::config::CONFIG_DISTRUSTED.load());
  const Config now = running();
  EXPECT_EQ(now.proxy_port, 3128) << "the rest of the file is taken on";
  EXPECT_FALSE(now.paired.contains("intruder"));
  // enter_command stays empty rather than taking the file's value.
  EXPECT_TRUE(now.enter_command.empty());
  EXPECT_FALSE(s->paired->read()->contains("intruder"));
  // The pairing made this run stays in the shared map, and the file's entry never gets in.
  EXPECT_TRUE(s->paired->read()->contains("P"));
}

}  // namespace
}  // namespace marrowvane::runtime
