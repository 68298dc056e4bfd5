// The core-window link over a real local socket: binding, the window's checks, hellos of other
// builds, bad frames, requests reaching the core one window at a time, and Views following the
// core.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <condition_variable>
#include <mutex>

#include "app/apply_hook.h"
#include "app/core_handle.h"
#include "app/ipc/hello.h"
#include "app/link/client.h"
#include "app/link/raw_peer.h"
#include "app/link/server.h"
#include "app/log_capture.h"
#include "app/runtime/core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

namespace fs = std::filesystem;
using ipc::Request;
using marrowvane_test::eventually;
using marrowvane_test::LogCapture;
using marrowvane_test::RawListener;
using marrowvane_test::RawPeer;

// What reached the core, in order.
struct Applied {
  std::mutex mu;
  std::vector<Request> requests;
  Applied() {
    set_request_applier([this](SharedState&, Request r) {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
    });
  }
  ~Applied() { set_request_applier(nullptr); }
  std::vector<Request> get() {
    std::lock_guard lock(mu);
    return requests;
  }
  bool has(const Request& r) {
    auto all = get();
    return std::find(all.begin(), all.end(), r) != all.end();
  }
};

// The link's waits follow a clock the test moves, until the end of the scope.
struct ManualTime {
  mc::clock::ManualClock clock;
  ManualTime() { mc::clock::set_current(&clock); }
  ~ManualTime() { mc::clock::set_current(nullptr); }
};

class Link : public CoreFixture {
 protected:
  Link() {
    // The link's pauses run on the real clock.
    mc::clock::set_current(nullptr);
    mc::log::set_filter("info");
    socket = folder / "core.sock";
  }
  ~Link() override {
    // The windows this test served are let go before the next test (or the process's end). A
    // window made by run_ipc_client keeps its connection until the process ends: with no other
    // window, there is nothing to wait for (the wait would only run out).
    for (auto& w : windows) w->close();
    if (!windows.empty()) eventually([&] { return s->feed.served_windows.load() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mc::log::set_filter("warn");
  }

  void serve() { ASSERT_TRUE(ipc::serve_core(s, socket)) << "serving"; }
  RawPeer& greeted_window(std::string_view hello = ipc::Hello::ours()) {
    windows.push_back(std::make_unique<RawPeer>(RawPeer::connect(socket)));
    RawPeer& w = *windows.back();
    EXPECT_TRUE(w.ok());
    auto core_hello = w.read_frame();
    EXPECT_EQ(core_hello, ipc::Hello::ours());
    w.write_frame(hello);
    return w;
  }
  static std::optional<ipc::View> next_view(RawPeer& w) {
    while (auto body = w.read_frame()) {
      if (!body->empty() && (*body)[0] == '\0') {
        auto v = ipc::View::deserialize(std::string_view(*body).substr(1));
        if (v) return *v;
      }
    }
    return std::nullopt;
  }

  LogCapture log;
  Applied applied;
  fs::path socket;
  std::vector<std::unique_ptr<RawPeer>> windows;
};

TEST_F(Link, BindKeepsTheSocketToThisUserAndTouchesNothingElse) {
  asio::io_context ctx;
  // A folder that is missing is made; the mode is 0600 whatever the umask, which is restored.
  const mode_t before = ::umask(0022);
  auto bound = ipc::bind_core_socket(ctx, folder / "new" / "core.sock");
  ASSERT_TRUE(bound) << bound.error().chain();
  const mode_t after = ::umask(0022);
  EXPECT_EQ(after, 0022);
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "new" / "core.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A stale socket from a crashed run is replaced.
  bound->close();
  EXPECT_TRUE(ipc::bind_core_socket(ctx, folder / "new" / "core.sock"));

  // A stale socket that cannot be taken away says so, not "already in use". Root may remove it
  // from a read-only folder, so only another account sees this.
  if (::geteuid() != 0) {
    ::chmod((folder / "new").c_str(), 0500);
    auto stuck = ipc::bind_core_socket(ctx, folder / "new" / "core.sock");
    ::chmod((folder / "new").c_str(), 0700);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().chain(), "listening on " + (folder / "new" / "core.sock").string() +
                                         ": could not remove the old socket: Permission denied");
  }

  // A regular file at the path is a mistake: it stays as it was.
  const fs::path file = folder / "notes.txt";
  std::ofstream(file) << "keep me";
  auto refused = ipc::bind_core_socket(ctx, file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "listening on " + file.string() + ": not a socket");
  EXPECT_EQ(std::ifstream(file).rdbuf()->sgetc(), 'k');

  // 103 bytes bind, 104 do not.
  const fs::path base = folder / "p";
  auto of_length = [&](size_t n) { return fs::path(base.string() + std::string(n - base.string().size(), 'a')); };
  EXPECT_TRUE(ipc::bind_core_socket(ctx, of_length(103)));
  auto long_path = ipc::bind_core_socket(ctx, of_length(104));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().message(), "listening on " + of_length(104).string());
  EXPECT_EQ(ipc::bind_core_socket(ctx, "").error().message(), std::string(kNoSocketFolder));
}

TEST_F(Link, WindowRefusesWhatIsNotACoreOfThisUser) {
  const fs::path file = folder / "plain";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"", std::string(kNoSocketFolder)},
      {file, file.string() + " is not a socket"},
      {folder / "missing.sock", "connecting to " + (folder / "missing.sock").string()},
  };
  {
    // A socket nobody listens on.
    asio::io_context ctx;
    auto bound = ipc::bind_core_socket(ctx, folder / "deaf.sock");
    ASSERT_TRUE(bound);
    bound->close();
    cases.push_back({folder / "deaf.sock", "connecting to " + (folder / "deaf.sock").string()});
  }
  if (::geteuid() == 0) {
    RawListener other(folder / "other.sock");
    ASSERT_EQ(::chown((folder / "other.sock").c_str(), 65534, 65534), 0);
    cases.push_back({folder / "other.sock",
                     (folder / "other.sock").string() + " is not a core of this user's: it belongs to user 65534, not 0"});
  }
  for (const auto& c : cases) {
    auto handle = ipc::run_ipc_client(c.path, platform);
    ASSERT_FALSE(handle) << c.path;
    EXPECT_EQ(handle.error().message(), c.expected);
  }
}

TEST_F(Link, WindowGetsViewsThatFollowTheCoreAndItsRequestsAreApplied) {
  serve();
  auto handle = ipc::run_ipc_client(socket, platform);
  ASSERT_TRUE(handle) << handle.error().chain();
  auto h = *handle;
  ASSERT_TRUE(eventually([&] { return h->view_arrived(); }));
  EXPECT_EQ(h->view()->config.device_name, "Here");
  EXPECT_FALSE(h->link_problem());

  h->send(Request::SignIn{});
  h->send(Request::GoToPeer{"B"});
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 2; }));
  EXPECT_EQ(applied.get()[0], Request(Request::SignIn{}));
  EXPECT_EQ(applied.get()[1], Request(Request::GoToPeer{"B"}));

  s->config.lock()->device_name = "Renamed";
  changed(*s);
  ASSERT_TRUE(eventually([&] { return h->view()->config.device_name == "Renamed"; }));
  EXPECT_TRUE(log.has("INFO  marrowvane::ipc] a window connected"));
  EXPECT_TRUE(log.has("INFO  marrowvane::ipc] drawing the core on " + socket.string()));
}

TEST_F(Link, OtherBuildsAndBadFramesAffectOnlyTheirWindow) {
  serve();
  RawPeer& good = greeted_window();
  ASSERT_TRUE(next_view(good)) << "a View at once, without any change in the core";

  struct Case {
    std::string hello;
    std::string outcome;
  };
  const std::vector<Case> builds = {
      {R"({"ipc":3,"app_version":"0.1.12"})", R"(Version { theirs: "0.1.12" })"},
      {R"({"ipc":2,"app_version":"0.1.13"})", "Build"},
      {std::string(1, '\0') + R"({"ipc":3,"app_version":"0.1.13"})", "Older"},
      {R"({"ipc":3,"app_version":"0.1.13"} x)", "Older"},
  };
  for (const auto& b : builds) {
    RawPeer& other = greeted_window(b.hello);
    EXPECT_TRUE(other.closed_by_other());
    EXPECT_TRUE(eventually([&] {
      return log.has("that window's connection ended: a window of another build (" + b.outcome + "); not serving it");
    })) << b.outcome;
  }
  // A hello with blanks after it is this build's.
  RawPeer& spaced = greeted_window(ipc::Hello::ours() + " \n");
  ASSERT_TRUE(next_view(spaced));
  // Served after the last of them ended: the second window that differs the same way was held
  // back as a repeat.
  EXPECT_EQ(log.count("a window of another build (Older)"), 1u);

  // Frames that are no requests are skipped; the connection goes on.
  good.write_frame("");
  good.write_frame(std::string(1, '\1') + "{}");
  good.write_json(R"({"GoToPeer":"B",})");
  good.write_json(R"({"GoToPeer":"B","ReturnHome":null})");
  good.write_json(R"("NoSuchThing")");
  good.write_json(R"({"GoToPeer":"C"})");
  ASSERT_TRUE(eventually([&] { return applied.has(Request(Request::GoToPeer{"C"})); }));
  EXPECT_EQ(applied.get().size(), 1u);
  // Each kind is named once; the rest are held back as repeats.
  EXPECT_EQ(log.count("a window sent a message of a kind this build does not know"), 1u);
  EXPECT_EQ(log.count("a window sent something unreadable: "), 1u);

  // A frame over the limit ends that window alone.
  good.write_raw(std::string("\x00\x40\x04\x01", 4));
  EXPECT_TRUE(good.closed_by_other());
  EXPECT_TRUE(eventually([&] {
    return log.has("that window's connection ended: a message of 4195329 bytes is over the limit");
  }));
  spaced.write_json(R"("ReturnHome")");
  EXPECT_TRUE(eventually([&] { return applied.has(Request(Request::ReturnHome{})); }));
}

// A window that floods the core with bad frames gets one line for each kind and then a count,
// so the log keeps room for what comes after.
TEST_F(Link, AFloodOfBadFramesIsOneLineThenACount) {
  ManualTime manual;
  serve();
  RawPeer& flood = greeted_window();
  RawPeer& other = greeted_window();
  constexpr int kFrames = 5'000;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(flood.write_frame(std::string(1, '\1') + "x"));
    ASSERT_TRUE((i % 2 ? flood : other).write_json("{"));
  }
  flood.write_json(R"({"GoToPeer":"after"})");
  ASSERT_TRUE(eventually([&] { return applied.has(Request(Request::GoToPeer{"after"})); }));
  EXPECT_EQ(log.count("a window sent a message of a kind this build does not know"), 1u);
  EXPECT_EQ(log.count("a window sent something unreadable: "), 1u);

  // Past the quiet time the next of each kind is logged with the count of those held back.
  manual.clock.advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  flood.write_frame(std::string(1, '\1') + "x");
  other.write_json("{");
  const std::string counted = " (and " + std::to_string(kFrames - 1) + " more like it)";
  EXPECT_TRUE(eventually([&] { return log.count(counted) == 2; }));
  EXPECT_TRUE(log.has("a window sent a message of a kind this build does not know" + counted));
  // And the log goes on after them: the flooding window's end is written.
  flood.close();
  EXPECT_TRUE(eventually([&] {
    const std::string text = log.text();
    return text.find("INFO  marrowvane::ipc] that window", text.rfind(counted)) != std::string::npos;
  }));
}

// Programs that greet as another build with a version of megabytes, again and again: one short
// line, then a count, and the log goes on.
TEST_F(Link, GreetingsOfAnotherBuildCannotFillTheLog) {
  ManualTime manual;
  serve();
  constexpr int kGreetings = 20;
  auto greet = [&](size_t version_bytes) {
    RawPeer& other = greeted_window(R"({"ipc":3,"app_version":")" + std::string(version_bytes, '7') + R"("})");
    EXPECT_TRUE(other.closed_by_other());
  };
  for (int i = 0; i < kGreetings; ++i) greet(4'000'000);
  RawPeer& good = greeted_window();
  ASSERT_TRUE(next_view(good));
  good.write_json(R"({"GoToPeer":"after"})");
  ASSERT_TRUE(eventually([&] { return applied.has(Request(Request::GoToPeer{"after"})); }));
  ASSERT_TRUE(eventually([&] { return log.count("a window connected") == kGreetings + 1; }));
  const std::string text = log.text();
  EXPECT_EQ(log.count("a window of another build"), 1u);
  EXPECT_LT(text.size(), 20'000u) << "the versions are quoted whole";
  EXPECT_TRUE(log.has(R"(a window of another build (Version { theirs: ")" + std::string(200, '7') +
                      R"x(… (4000000 bytes)" }); not serving it)x"));

  // Past the quiet time the next one says how many were held back.
  manual.clock.advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  greet(5);
  EXPECT_TRUE(eventually([&] {
    return log.has(R"x(a window of another build (Version { theirs: "77777" }); not serving it (and )x" +
                   std::to_string(kGreetings - 1) + " more like it)");
  }));
}

TEST_F(Link, LivePointerIsMergedAndALeavingRecorderCancelsItsRecording) {
  serve();
  RawPeer& a = greeted_window();
  RawPeer& b = greeted_window();
  ASSERT_TRUE(next_view(a));
  ASSERT_TRUE(next_view(b));
  const Request on(Request::LivePointer{true}), off(Request::LivePointer{false});
  a.write_json(R"({"LivePointer":true})");
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 1; }));
  b.write_json(R"({"LivePointer":true})");
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 2; }));
  a.write_json(R"({"LivePointer":false})");
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 3; }));
  EXPECT_EQ(applied.get(), (std::vector<Request>{on, on, on})) << "b still wants it";

  // b starts a recording and leaves while it runs.
  b.write_json(R"("StartRecording")");
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 4; }));
  (*s->pointer.engine.lock())->recording = true;
  b.close();
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 6; }));
  auto all = applied.get();
  EXPECT_EQ(all[3], Request(Request::StartRecording{}));
  EXPECT_EQ(all[4], Request(Request::CancelRecording{}));
  EXPECT_EQ(all[5], off) << "nobody wants the live pointer any more";

  // A window that never asked and never recorded still sends the merged flag when it leaves.
  a.close();
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 7; }));
  EXPECT_EQ(applied.get()[6], off);
}

TEST_F(Link, WindowSideOfACoreThatIsGoneOrOfAnotherBuild) {
  struct Case {
    std::optional<std::string> core_hello;
    std::optional<LinkProblem> problem;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, LinkProblem::not_running(), "the core closed the socket before saying hello"},
      {R"({"ipc":3,"app_version":"0.1.12"})",
       LinkProblem::other_build(ipc::BuildComparison::version("0.1.12")),
       R"(the core is another build of Marrowvane (Version { theirs: "0.1.12" }); not drawing it)"},
      {R"({"ipc":4,"app_version":"0.1.13"})", LinkProblem::other_build(ipc::BuildComparison::build()),
       "the core is another build of Marrowvane (Build); not drawing it"},
  };
  for (const auto& c : cases) {
    RawListener core(socket);
    auto handle = ipc::run_ipc_client(socket, platform);
    ASSERT_TRUE(handle);
    RawPeer window = core.accept();
    EXPECT_EQ(window.read_frame(), ipc::Hello::ours());
    // Asked before the core answered: never written to another build.
    (*handle)->send(Request::SignIn{});
    if (c.core_hello) window.write_frame(*c.core_hello);
    else window.close();
    ASSERT_TRUE(eventually([&] { return (*handle)->link_problem().has_value(); }));
    EXPECT_EQ((*handle)->link_problem(), c.problem);
    EXPECT_TRUE(log.has(c.log_line));
    if (c.core_hello) EXPECT_FALSE(window.read_frame(std::chrono::seconds(1))) << "no request after the hello";
  }
}

TEST_F(Link, WindowKeepsItsLastViewWhenTheCoreGoes) {
  RawListener core(socket);
  auto handle = ipc::run_ipc_client(socket, platform);
  ASSERT_TRUE(handle);
  RawPeer window = core.accept();
  ASSERT_TRUE(window.read_frame());
  // Queued before the hello: written right after it, in order.
  (*handle)->send(Request::SignIn{});
  window.write_frame(ipc::Hello::ours());
  auto view = ipc::View::start();
  view.config.device_name = "Far";
  window.write_frame("");
  window.write_frame(std::string(1, '\3'));
  window.write_frame(std::string(1, '\1') + std::string(20, 'v'));
  window.write_frame(std::string(1, '\2') + "no newline");
  window.write_frame(std::string(1, '\0') + ipc::View::serialize(view));
  EXPECT_EQ(window.read_frame(), std::string(1, '\0') + "\"SignIn\"");
  ASSERT_TRUE(eventually([&] { return (*handle)->view()->config.device_name == "Far"; }));
  EXPECT_EQ(log.count("the core sent a message of a kind this build does not know"), 2u);
  EXPECT_TRUE(log.has("the core sent a frame this build cannot read: a frame of video too short for its header"));
  EXPECT_TRUE(log.has("the core sent an icon with no name"));

  window.close();
  ASSERT_TRUE(eventually([&] { return (*handle)->link_problem() == LinkProblem::not_running(); }));
  EXPECT_EQ((*handle)->view()->config.device_name, "Far");
  EXPECT_TRUE(log.has("the core has gone; this window is showing what it last said"));
  (*handle)->send(Request::SignIn{});
  EXPECT_TRUE(eventually([&] { return log.has("could not reach the core: ") || log.has("the core is not listening any more"); }));
}

}  // namespace
}  // namespace marrowvane::runtime::testing

namespace marrowvane::runtime::testing {
namespace {

TEST_F(Link, ViewsGoOutOnlyWhenTheyDifferAndTheChordOnlyToTheRecorder) {
  serve();
  RawPeer& a = greeted_window();
  RawPeer& b = greeted_window();
  ASSERT_TRUE(next_view(a));
  ASSERT_TRUE(next_view(b));
  // A change notice that leaves the View as it was puts nothing on the socket.
  changed(*s);
  EXPECT_FALSE(a.read_frame(std::chrono::seconds(1)));

  b.write_json(R"("StartRecording")");
  ASSERT_TRUE(eventually([&] { return applied.get().size() == 1; }));
  (*s->pointer.engine.lock())->recorded = mc::hotkeys::Chord{};
  changed(*s);
  auto to_b = next_view(b);
  ASSERT_TRUE(to_b);
  EXPECT_TRUE(to_b->engine.recorded.has_value());
  EXPECT_FALSE((*s->pointer.engine.lock())->recorded.has_value()) << "taken out of the engine for the recorder";
  // a's View did not change: the chord is not in it, so nothing reached a.
  EXPECT_FALSE(a.read_frame(std::chrono::seconds(1)));
}

TEST_F(Link, AWindowThatDoesNotGreetIsLetGo) {
  ManualTime manual;
  serve();
  RawPeer silent = RawPeer::connect(socket);
  ASSERT_EQ(silent.read_frame(), ipc::Hello::ours());
  // Half a length field, then nothing: no hello, however long it waits.
  silent.write_raw(std::string("\0\0", 2));
  EXPECT_TRUE(eventually([&] {
    manual.clock.advance(ipc::kGreetingLimit + std::chrono::seconds(1));
    return log.has("that window's connection ended: no hello within 10 seconds");
  }));
  EXPECT_TRUE(silent.closed_by_other());
}

TEST_F(Link, ConnectionsBeyondTheCapAreTurnedAwayAndCounted) {
  serve();
  std::vector<RawPeer> open;
  for (size_t i = 0; i < ipc::kMostWindowConnections; ++i) {
    open.push_back(RawPeer::connect(socket));
    ASSERT_EQ(open.back().read_frame(), ipc::Hello::ours()) << i;
  }
  // Two more find the door shut: closed before any hello, one line for both.
  for (int i = 0; i < 2; ++i) {
    RawPeer extra = RawPeer::connect(socket);
    EXPECT_EQ(extra.read_frame(), std::nullopt);
  }
  EXPECT_EQ(log.count("a window was turned away: 64 connections are open already"), 1u);
  // One leaves: the next window is let in, and the refusals are counted.
  open.pop_back();
  ASSERT_TRUE(eventually([&] { return log.has("that window disconnected"); }));
  RawPeer& next = greeted_window();
  ASSERT_TRUE(next_view(next));
  EXPECT_TRUE(log.has("window connections turned away while full: 2"));
}

// Windows that greet and then never read fill every place; once the frames written to them have
// waited past the write limit they are let go, and a real window gets in.
TEST_F(Link, WindowsThatStopReadingAreLetGo) {
  ManualTime manual;
  serve();
  for (size_t i = 0; i < ipc::kMostWindowConnections; ++i) greeted_window();
  ASSERT_TRUE(eventually([&] {
    auto feeds = *s->feed.served_feeds.lock();
    return feeds && feeds->size() == ipc::kMostWindowConnections;
  }));
  // Pictures far larger than a socket holds, so every window's writes wait.
  auto picture = std::make_shared<const std::string>(512 * 1024, 'p');
  for (uint64_t frame = 0; frame < 4; ++frame)
    (*s->feed.served_feeds.lock())->offer(ipc::WindowVideoFrame{1, frame, 0, frame == 0, picture});
  EXPECT_FALSE(RawPeer::connect(socket).read_frame()) << "a place was free while they held every one";
  EXPECT_TRUE(eventually([&] {
    manual.clock.advance(ipc::kWriteLimit + std::chrono::seconds(1));
    return s->feed.served_windows.load() == 0;
  }));
  EXPECT_EQ(log.count("a window took nothing for 10 seconds; letting it go"), ipc::kMostWindowConnections);
  mc::clock::set_current(nullptr);
  RawPeer& real = greeted_window();
  EXPECT_TRUE(next_view(real));
}

// On a quiet core the one View fits the socket's buffer, so windows that greet and never read
// meet no write limit. When they hold every place, the one that has left its bytes unread the
// longest makes room for a newcomer; a window that reads is never the one let go.
TEST_F(Link, WhenAllPlacesAreTakenTheWindowLongestUnreadMakesRoom) {
  ManualTime manual;
  serve();
  for (size_t i = 0; i < ipc::kMostWindowConnections; ++i) greeted_window();
  RawPeer& reader = *windows.front();
  ASSERT_TRUE(next_view(reader));
  for (size_t i = 1; i < windows.size(); ++i)
    ASSERT_TRUE(eventually([&] { return windows[i]->waiting() > 0; })) << "the View reached window " << i;
  // Not yet past the grace: the door stays shut.
  EXPECT_FALSE(RawPeer::connect(socket).read_frame(std::chrono::seconds(2)));
  manual.clock.advance(ipc::kUnreadGrace + std::chrono::seconds(1));
  RawPeer& newcomer = greeted_window();
  ASSERT_TRUE(next_view(newcomer));
  EXPECT_TRUE(log.has("every place is taken: letting go of the window that has read nothing for 3.0 s"));
  EXPECT_TRUE(windows[1]->closed_by_other()) << "the oldest of those that never read";
  for (size_t i = 2; i < ipc::kMostWindowConnections; ++i)
    EXPECT_FALSE(windows[i]->closed_by_other(std::chrono::seconds(0))) << i;
  EXPECT_FALSE(reader.closed_by_other(std::chrono::seconds(0)));
  EXPECT_EQ(log.count("every place is taken: letting go of the window that has read nothing for 3.0 s"), 1u);
}

TEST_F(Link, AWindowFarAheadWaitsAndTheOthersGoOn) {
  // The apply thread is held on the first request until the test lets it go.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<Request> order;
    void let_go() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // However the test ends, the apply thread is not left waiting.
  struct LetGo {
    std::shared_ptr<Gate> gate;
    ~LetGo() { gate->let_go(); }
  } let_go{gate};
  set_request_applier([gate](SharedState&, Request r) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    gate->order.push_back(std::move(r));
  });
  serve();
  RawPeer& busy = greeted_window();
  RawPeer& calm = greeted_window();
  constexpr int kBusy = 300;
  // Its own thread: once the core stops reading it, the busy window's writes wait, as they should.
  std::thread busy_writer([&] {
    for (int i = 0; i < kBusy; ++i) busy.write_json(R"({"GoToPeer":"busy-)" + std::to_string(i) + R"("})");
  });
  struct Join {
    std::thread& t;
    std::shared_ptr<Gate> gate;
    ~Join() {
      gate->let_go();
      t.join();
    }
  } join{busy_writer, gate};
  // Nothing tells when the reader has stopped at its bound: give it the time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  calm.write_json(R"({"GoToPeer":"calm"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate->let_go();
  const Request calm_request(Request::GoToPeer{"calm"});
  const Request last_busy(Request::GoToPeer{"busy-" + std::to_string(kBusy - 1)});
  auto order = [&] {
    std::lock_guard lock(gate->mu);
    return gate->order;
  };
  ASSERT_TRUE(eventually([&] {
    auto o = order();
    return std::find(o.begin(), o.end(), last_busy) != o.end() && std::find(o.begin(), o.end(), calm_request) != o.end();
  }));
  const auto o = order();
  const auto calm_at = std::find(o.begin(), o.end(), calm_request) - o.begin();
  // Behind at most the busy window's bound, not behind all it sent.
  EXPECT_LE(calm_at, static_cast<long>(ipc::kQueuedRequestsPerWindow) + 2);
  // The busy window lost nothing and kept its order.
  std::vector<Request> busy_seen;
  for (const auto& r : o)
    if (r != calm_request && std::holds_alternative<Request::GoToPeer>(r.value)) busy_seen.push_back(r);
  ASSERT_EQ(busy_seen.size(), static_cast<size_t>(kBusy));
  for (int i = 0; i < kBusy; ++i) EXPECT_EQ(busy_seen[i], Request(Request::GoToPeer{"busy-" + std::to_string(i)}));
  set_request_applier(nullptr);
}

}  // namespace
}  // namespace marrowvane::runtime::testing
