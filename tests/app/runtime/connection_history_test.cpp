// The runtime's usage history against a real cache folder: loaded and begun at start, fed by
// connections, failures, uses, files and clipboard copies, cleared, and ended at shutdown.
#include "app/runtime/history/connection_history.h"

#include <gtest/gtest.h>

#include "app/runtime/input/input.h"
#include "app/runtime/loop.h"
#include "app/runtime/paths.h"
#include "app/runtime/peers/peer_sessions.h"
#include "app/runtime/shutdown.h"
#include "app/runtime/requests.h"
#include "core/files.h"
#include "core/log.h"
#include "app/runtime/core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {


// Runs the history functions on the fixture's state without the loop; the history file sits under
// the test folder's cache directory.
class ConnectionHistoryTest : public CoreFixture {
 protected:
  std::filesystem::path file() const { return folder / "cache" / "history.json"; }
  // The file as the last queued save left it.
  mc::history::Log on_disk() {
    // Waits for queued saves first, so the read sees the last save. A missing or unreadable file
    // gives an empty Log, so comparisons fail instead of crashing.
    connection_history::wait_for_saves();
    auto text = mc::files::read(file());
    if (!text) return mc::history::Log{};
    auto log = mc::history::Log::deserialize(*text);
    return log ? *log : mc::history::Log{};
  }
  // A copy of the log the status feed publishes to the windows.
  mc::history::Log published() { return *s->feed.status.lock()->connection_history.ptr(); }
  void connect_peer(const std::string& id, std::optional<uint32_t> rtt = 20) {
    connection_history::connected(*s, {id, "Bee", mc::device::Os::Linux, "0.1.13"}, rtt);
  }
  static ipc::ClipEntry clip(uint64_t id, ipc::TransferState::Kind state,
                             ipc::ClipDirection direction = ipc::ClipDirection::out, std::string peer = "B") {
    ipc::ClipEntry e;
    e.id = id;
    e.peer = std::move(peer);
    e.direction = direction;
    e.state.kind = state;
    return e;
  }
};

// The earlier log starts a run an hour ago with a session still open, and it has no run end: this
// is a run that stopped without closing.
TEST_F(ConnectionHistoryTest, StartKeepsEarlierRunsAndWarnsOfOneThatStoppedWithoutClosing) {
  mc::history::Log earlier;
  earlier.begin_run(clock.wall_ms() - 3'600'000, "0.1.12");
  earlier.opened(clock.wall_ms() - 3'000'000, {"B", "Bee", mc::device::Os::Linux, "0.1.12"}, 5, {});
  ASSERT_TRUE(earlier.save(folder / "cache"));

  mc::log::Capture logs;
  connection_history::start(*s);
  const std::string label = mc::history::time_label(clock.wall_ms() - 3'600'000, clock.wall_ms());
  EXPECT_TRUE(logs.contains("Marrowvane stopped without closing in the run that started " + label +
                            "; its connections are kept as ended there"));
  const mc::history::Log log = on_disk();
  // Two runs: the earlier one marked crashed, and the one this start began, still open with no
  // end.
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0].how, mc::history::RunEnd::crashed);
  EXPECT_EQ(log.runs[1].how, std::nullopt);
  ASSERT_EQ(log.sessions.size(), 1u);
  EXPECT_EQ(log.sessions[0].ended_as, mc::history::Ending::Crashed);
  // What is published, what is in the state and what is on disk must all be the same log.
  EXPECT_EQ(published(), log);
  EXPECT_EQ(*s->history.lock(), log);
}

TEST_F(ConnectionHistoryTest, AFileThatCouldNotBeReadIsNeverWrittenOver) {
  // A directory at the file's path makes the read at start fail, which should block every later
  // save for this run.
  std::filesystem::create_directories(file());
  mc::log::Capture logs;
  connection_history::start(*s);
  connection_history::wait_for_saves();  // the refusal comes from the save, off this thread
  EXPECT_TRUE(logs.contains("leaving it untouched for this run"));
  EXPECT_TRUE(logs.contains("could not be read at start, and is not written over"));
  connect_peer("B");
  connection_history::finish(*s, false);
  // Even after finish, the path is still the directory: nothing was written over it.
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(published().runs.size(), 1u) << "the history is still kept in memory";
}

TEST_F(ConnectionHistoryTest, AConnectionIsWrittenWhenItOpensAndWhenItCloses) {
  connection_history::start(*s);
  connect_peer("B", 30);
  mc::history::Log opened = on_disk();
  ASSERT_EQ(opened.sessions.size(), 1u);
  EXPECT_EQ(opened.sessions[0].os, "Linux");
  // At opening both entries of the pair hold the first round trip, 30 ms.
  EXPECT_EQ(opened.sessions[0].path.rtt_ms, (std::array<uint32_t, 2>{30, 30}));

  // Path changes and uses reach the windows at once, the file only with the closing save.
  connection_history::path_changed(*s, "B", 10);
  connection_history::note_usage(*s, {{"B", mc::history::Kind::pointer_out}}, {}, {});
  // 2.5 s pass between the two usage passes; the closed session below counts them as 2 whole
  // seconds.
  clock.advance(std::chrono::milliseconds(2'500));
  connection_history::note_usage(*s, {}, {}, {});
  // The file still holds what the opening wrote: path changes and usage only reach it with the
  // closing save.
  EXPECT_EQ(on_disk(), opened);
  // After the change to 10, the first entry follows it and the second keeps 30.
  EXPECT_EQ(published().sessions[0].path.rtt_ms, (std::array<uint32_t, 2>{10, 30}));

  connection_history::disconnected(*s, "B", mc::history::Ending::TimedOut, "no answer");
  const mc::history::Log closed = on_disk();
  const auto& session = closed.sessions.at(0);
  EXPECT_EQ(session.ended_as, mc::history::Ending::TimedOut);
  EXPECT_EQ(session.reason, "no answer");
  EXPECT_EQ(session.path.rtt_ms, (std::array<uint32_t, 2>{10, 30}));
  ASSERT_EQ(session.used.size(), 1u);
  EXPECT_EQ(session.used[0].secs, 2u);

  // Closing what is not open writes nothing and publishes nothing.
  const uint64_t version = s->feed.view_version.load();
  connection_history::disconnected(*s, "B", mc::history::Ending::Lost, "again");
  EXPECT_EQ(s->feed.view_version.load(), version);
}

TEST_F(ConnectionHistoryTest, AUsagePassThatChangesNothingDoesNotPublish) {
  connection_history::start(*s);
  connect_peer("B");
  // The first pass records watching along with its codec and size.
  connection_history::note_usage(*s, {{"B", mc::history::Kind::watch_out}}, {{"B", mc::history::Kind::watch_out, "h264", {1280, 720}}}, {});
  const auto before = s->feed.status.lock()->connection_history.ptr();
  const uint64_t version = s->feed.view_version.load();
  // The same kind again with no new details: the published pointer and the view version must stay
  // as they were.
  connection_history::note_usage(*s, {{"B", mc::history::Kind::watch_out}}, {}, {});
  EXPECT_EQ(s->feed.status.lock()->connection_history.ptr(), before);
  EXPECT_EQ(s->feed.view_version.load(), version);
  // The last list names B twice and an id with no session; the test expects one forward entry for
  // B with out equal to 2.
  connection_history::note_usage(*s, {{"B", mc::history::Kind::watch_out}}, {}, {"B", "B", "nobody"});
  const mc::history::Log now = published();
  const auto& used = now.sessions[0].used;
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].codec, "h264");
  EXPECT_EQ(used[1].kind, mc::history::Kind::forward);
  EXPECT_EQ(used[1].out, 2u);
}

TEST_F(ConnectionHistoryTest, FilesAndClipboardCopiesAreCountedOnce) {
  connection_history::start(*s);
  connect_peer("B");
  // The first two calls add up to in 2 and bytes_in 4000. The call with 7 is expected to be the
  // one failure and to add no bytes. C has no session and leaves no trace.
  connection_history::note_files(*s, "B", 1, 2'000);
  connection_history::note_files(*s, "B", 1, 2'000);
  connection_history::note_files(*s, "B", 7, 500);
  connection_history::note_files(*s, "C", 0, 500);  // no open session: nothing counted

  using State = ipc::TransferState::Kind;
  // Five entries: 1 done out, 2 still moving, 3 failed, 4 skipped, 5 done in.
  std::vector<ipc::ClipEntry> entries{clip(1, State::done), clip(2, State::moving), clip(3, State::failed),
                                      clip(4, State::skipped), clip(5, State::done, ipc::ClipDirection::in)};
  // Three passes over the same entries must count each settled entry once: out 1, in 1, failed 1.
  for (int i = 0; i < 3; ++i) connection_history::note_clipboard(*s, entries);
  entries[1].state.kind = State::done;
  entries[3].state.kind = State::done;  // skipped once, never counted
  // Entry 2, now done, is counted once as out, which makes out 2. Entry 4 was already settled as
  // skipped, so its change adds nothing.
  for (int i = 0; i < 3; ++i) connection_history::note_clipboard(*s, entries);

  const mc::history::Log now = published();
  const auto& used = now.sessions[0].used;
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].kind, mc::history::Kind::clipboard);
  EXPECT_EQ(used[0].out, 2u);
  EXPECT_EQ(used[0].in, 1u);
  EXPECT_EQ(used[0].failed, 1u);
  EXPECT_EQ(used[1].kind, mc::history::Kind::files);
  EXPECT_EQ(used[1].in, 2u);
  EXPECT_EQ(used[1].bytes_in, 4'000u);
  EXPECT_EQ(used[1].failed, 1u);
  EXPECT_EQ(used[1].bytes_out, 0u);
  // Every id is remembered as counted, including the skipped one, so a later change of state is
  // never counted.
  EXPECT_EQ(*s->counted_clips.lock(), (std::set<uint64_t>{1, 2, 3, 4, 5}));

  // Clearing the clipboard history leaves nothing counted.
  apply_request(s, ipc::Request::ClearClipboardHistory{});
  EXPECT_TRUE(s->counted_clips.lock()->empty());
}

TEST_F(ConnectionHistoryTest, RefusalsMakeOneRecordUntilAnOrdinarySessionComesBetween) {
  connection_history::start(*s);
  connect_peer("B");
  // After one ordinary session, two identical refusals make one record, so there are 2 sessions.
  connection_history::disconnected(*s, "B", mc::history::Ending::TheyClosed, "bye");
  connection_history::note_failure(*s, "B", "Bee", mc::history::Ending::Refused, "not trusted");
  connection_history::note_failure(*s, "B", "Bee", mc::history::Ending::Refused, "not trusted");
  mc::history::Log log = on_disk();
  ASSERT_EQ(log.sessions.size(), 2u);
  EXPECT_EQ(log.sessions[1].ended_as, mc::history::Ending::Refused);
  // An ordinary session between refusals lets the mismatch start a new record: 4 in all.
  connect_peer("B");
  connection_history::disconnected(*s, "B", mc::history::Ending::Lost, "");
  connection_history::note_failure(*s, "B", "Bee", mc::history::Ending::Mismatch, "it runs a version this one cannot talk to");
  EXPECT_EQ(on_disk().sessions.size(), 4u);

  // A mismatch noted by the network is recorded; one that cleared is not.
  auto handle_events = [&] {
    while (auto event = events.try_recv()) handle_net_event(*s, std::move(*event));
  };
  connect_peer("C");
  connection_history::disconnected(*s, "C", mc::history::Ending::TheyClosed, "");
  // The mismatch is noted on the dials, which sends a network event; handle_events drains the
  // events into handle_net_event, as the loop would.
  s->net->dials().note_mismatch(*s->paired, "C", mc::net::Mismatch{3, "0.2.0"});
  handle_events();
  const mc::history::Log log_after = on_disk();
  // 6 sessions: the earlier 4, C's session, and the mismatch record.
  ASSERT_EQ(log_after.sessions.size(), 6u);
  EXPECT_EQ(log_after.sessions[5].ended_as, mc::history::Ending::Mismatch);
  EXPECT_EQ(log_after.sessions[5].reason, "it runs a version this one cannot talk to");
  connect_peer("C");
  connection_history::disconnected(*s, "C", mc::history::Ending::TheyClosed, "");
  // Clearing the mismatch adds only C's second session: 7, with no failure record.
  s->net->dials().clear_mismatch("C");
  handle_events();
  EXPECT_EQ(on_disk().sessions.size(), 7u) << "a cleared mismatch is no failed connection";
}

TEST_F(ConnectionHistoryTest, ClearingKeepsRunsAndOpenSessions) {
  connection_history::start(*s);
  connect_peer("C");
  connection_history::disconnected(*s, "C", mc::history::Ending::Lost, "");
  connect_peer("B");
  s->history.lock()->sessions.front().ended.reset();  // a crashed session has an ending but no end
  // Only B's open session is expected to survive the clear; C's session is removed even though its
  // end was reset above.
  apply_request(s, ipc::Request::ClearConnectionHistory{});
  const mc::history::Log log = on_disk();
  ASSERT_EQ(log.sessions.size(), 1u);
  EXPECT_EQ(log.sessions[0].peer, "B");
  EXPECT_FALSE(log.sessions[0].ended_as);
  EXPECT_EQ(log.runs.size(), 1u);
  // The published log and the file are compared through their serialized text.
  EXPECT_EQ(mc::history::Log::serialize(published()), mc::history::Log::serialize(log));
}

TEST_F(ConnectionHistoryTest, ShutdownEndsTheRunOnceAndWaitsForTheFile) {
  connection_history::start(*s);
  connect_peer("B");
  clock.advance(std::chrono::seconds(5));
  // Quitting for an update makes the run end as update and closes the open session as Update.
  s->quitting_for_update = true;
  shutdown_cleanup(*s);
  // No wait here: shutdown returns only once the file is written.
  auto text = mc::files::read(file());
  ASSERT_TRUE(text);
  const mc::history::Log log = *mc::history::Log::deserialize(*text);
  EXPECT_EQ(log.runs.back().how, mc::history::RunEnd::update);
  EXPECT_EQ(log.sessions.at(0).ended_as, mc::history::Ending::Update);
  // A second finish after shutdown must leave the file as shutdown wrote it.
  connection_history::finish(*s, false);
  EXPECT_EQ(on_disk(), log) << "a run already ended is left as it is";
}

// The whole way: the connection event opens the session, the usage pass sees the pointer on
// the peer, and quitting writes it all.
TEST_F(ConnectionHistoryTest, ThePointerOnAConnectedPeerIsCountedAndWrittenAtQuit) {
  connection_history::start(*s);
  Peer b = connect();
  // The round trip of 12 ms given here becomes both entries of the session's rtt pair.
  marrowvane_net::NetEvent::Connected event{computer("B", "Bee"), std::nullopt, mc::rows::Link{.rtt_ms = 12, .direct = true}};
  peer_connected(*s, event);
  ASSERT_EQ(on_disk().sessions.size(), 1u);
  // B is placed at x 1920, so a push right from the last column, x 1919, crosses over to B and is
  // swallowed.
  on_local_input(*s, mc::engine::LocalInput::Move{1919, 500, 0, 0});
  ASSERT_EQ(on_local_input(*s, mc::engine::LocalInput::Move{1919, 500, 5, 0}), mc::engine::Verdict::Swallow);
  note_usage_and_paths(*s, std::nullopt);
  // 4.2 s with the pointer on B, recorded as 4 seconds of pointer_out.
  clock.advance(std::chrono::milliseconds(4'200));
  // Moves left 10 at a time until the platform releases the grab, which brings the pointer back;
  // there are at most 400 tries, so it cannot loop forever.
  for (int i = 0; i < 400 && platform->grabbed(); ++i) on_local_input(*s, mc::engine::LocalInput::Move{960, 540, -10, 0});
  ASSERT_FALSE(platform->grabbed());
  note_usage_and_paths(*s, std::nullopt);
  shutdown_cleanup(*s);

  auto text = mc::files::read(file());
  ASSERT_TRUE(text);
  const mc::history::Log log = *mc::history::Log::deserialize(*text);
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0].how, mc::history::RunEnd::quit);
  ASSERT_EQ(log.sessions.size(), 1u);
  const auto& session = log.sessions[0];
  EXPECT_EQ(session.name, "Bee");
  EXPECT_EQ(session.ended_as, mc::history::Ending::WeClosed);
  EXPECT_EQ(session.path.rtt_ms, (std::array<uint32_t, 2>{12, 12}));
  ASSERT_EQ(session.used.size(), 1u);
  EXPECT_EQ(session.used[0].kind, mc::history::Kind::pointer_out);
  EXPECT_EQ(session.used[0].secs, 4u);
}

}  // namespace
}  // namespace marrowvane::runtime::testing
