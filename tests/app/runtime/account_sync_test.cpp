// The account in the running core, against the fake cloud: the browser sign-in through the
// loopback listener, the sync pass and what it hands to the rest of the core, signing out,
// taking a computer off, and two cores sharing one account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include "app/ipc/view_parts.h"
#include "app/runtime/account/account_sync.h"
#include "app/runtime/account/account_sync_signin.h"
#include "app/runtime/loop.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/start.h"
#include "core/account/checkin.h"
#include "core/account/oauth.h"
#include "core/async/pool.h"
#include "core/log.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"
#include "support/test_folder.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime::account_scenes {

namespace acc = mc::account;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using namespace std::chrono_literals;

// Drives the account code inside a running core against a fake cloud, covering browser sign-in
// through the loopback listener, sync passes, signing out, taking a computer off and two cores
// sharing one account. Each test builds one or more Core objects through the AccountRuntime
// fixture; all cores share one manual clock, one io_context and one FakeCloud. The fixture's
// until() runs the io_context in short polls while real time passes for network threads, and the
// manual clock moves only when a test advances it. Timeouts are therefore reached by
// clock.advance() followed by settling, never by waiting.
constexpr std::string_view kTakenOffText = "signed out: this computer was taken off the account, and cannot rejoin it";

// One core of the test: its shared state with the in-memory platform, the network object and
// an engine, and an account over the fake cloud remembered in its own folder.
struct Core {
  std::shared_ptr<marrowvane_platform::MemoryPlatform> platform = std::make_shared<marrowvane_platform::MemoryPlatform>();
  State s = std::make_shared<SharedState>();
  std::shared_ptr<acc::Account> cloud;
  std::filesystem::path dir;
  // The receiving ends of the two channels are kept here so they live as long as the core; both
  // channels are made with SIZE_MAX capacity.
  mc::async::Receiver<marrowvane_net::NetEvent> events;
  mc::async::Receiver<RuntimeCommand> commands;

  Core(FakeCloud& fake, mc::clock::ManualClock& clock, asio::io_context& context, std::filesystem::path folder,
       const std::string& name)
      : dir(std::move(folder)) {
    s->clock = &clock;
    s->platform = platform;
    auto key = mc::identity::Identity::generate();
    // Events the network object raises go into this channel, which Net::new_ takes as its sender.
    auto [events_tx, events_rx] = mc::async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
    events = std::move(events_rx);
    s->net = marrowvane_net::Net::new_(key.public_key(), std::nullopt, events_tx);
    auto [tx, rx] = mc::async::channel<RuntimeCommand>(SIZE_MAX);
    s->commands = tx;
    commands = std::move(rx);
    // The local device info, paired map, blocked set, open ports and sharing flag are shared
    // pointers, so net_config below refers to the same objects the core's state holds.
    s->local_info = std::make_shared<marrowvane_net::Shared<mc::device::DeviceInfo>>(testing::computer(id(), name));
    s->paired = std::make_shared<marrowvane_net::Shared<marrowvane_net::PairedMap>>();
    s->blocked = std::make_shared<marrowvane_net::Shared<marrowvane_net::BlockedSet>>();
    s->open_ports = std::make_shared<marrowvane_net::Shared<std::set<uint16_t>>>();
    s->internet_shared = std::make_shared<std::atomic<bool>>(false);
    s->net_config = std::make_shared<const marrowvane_net::NetConfig>(marrowvane_net::NetConfig{
        .secret_key = key, .device = s->local_info, .paired = s->paired, .blocked = s->blocked,
        .internet_sharing = s->internet_shared, .open_ports = s->open_ports});
    {
      // The engine is built while the config lock is held, so it starts from the same id, name and
      // single-entry layout just written to the config.
      auto config = s->config.lock();
      config->device_id = id();
      config->device_name = name;
      config->layout.positions = {{id(), {0, 0}}};
      *s->pointer.engine.lock() =
          mc::engine::Engine(testing::computer(id(), name), config->layout, {}, config->engine_settings(), &clock);
    }
    // The account is remembered in this core's own folder, so remembered() can check for
    // account.json there and two cores never share a session file.
    cloud = acc::Account::make(dir, {{fake.project, fake.api_key, fake.client_id, fake.client_secret},
                                     acc::Endpoints::under(fake.base()),
                                     fake.client()});
    s->account = std::make_shared<account_sync::CloudAccount>(cloud);
    *s->runtime_handle.lock() = context.get_executor();
    // Each browser open goes to the fake cloud, which plays the user in the browser; tests that
    // need a failing browser replace this opener.
    platform->script([&fake](auto& facts) {
      facts.opener = [&fake](const std::string& address) {
        fake.open_in_browser(address);
        return mc::Status();
      };
    });
  }
  // Drops the stored executor before the shared state goes, so the core no longer holds a handle
  // to the fixture's io_context.
  ~Core() { s->runtime_handle.lock()->reset(); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::string id() const { return s->net->id(); }
  acc::Summary summary() const { return cloud->summary(); }
  bool remembered() const { return std::filesystem::exists(dir / "account.json"); }
  // True while a sync pass is under way; tests wait for it to fall before reading the pass's
  // results.
  bool pass_running() const { return cloud->sync_running.load(); }
};

class AccountRuntime : public ::testing::Test {
 protected:
  AccountRuntime() {
    // The manual clock becomes the current clock for code that reads it globally, and it only
    // moves when a test advances it.
    mc::clock::set_current(&clock);
    ::setenv("MARROWVANE_CONFIG_DIR", folder.path().c_str(), 1);
    // By default the fake cloud signs in as this user; a test can set nullopt to make the sign-in
    // be declined.
    cloud.set_signing_in(FakeCloud::User{"u1", "ann@example.com", "Ann"});
  }
  ~AccountRuntime() override {
    // Cores go first, then pending pool jobs finish, then their handlers are run by settle()
    // before the clock and environment are restored.
    cores.clear();
    // A request still on the pool would hand its result to a task runtime that is gone.
    mc::async::wait_for_blocking_jobs(std::chrono::seconds(30));
    settle();
    ::unsetenv("MARROWVANE_CONFIG_DIR");
    mc::clock::set_current(nullptr);
  }

  // Each call adds a new core in its own subfolder named after it; the reference stays valid
  // because cores are held by unique_ptr.
  Core& core(const std::string& name) {
    cores.push_back(std::make_unique<Core>(cloud, clock, context, folder.path() / name, name));
    return *cores.back();
  }
  // restart() is needed because the io_context stops once poll() runs out of work, and a stopped
  // context would run nothing on the next poll.
  void settle() {
    context.restart();
    context.poll();
  }
  // Runs the test's task runtime until `done` holds; real time passes for the network.
  template <class P>
  bool until(P done, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      settle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Signs the core in through the browser and waits for the pass that follows.
  void sign_in(Core& c) {
    handle_command(*c.s, RuntimeCommand::SignIn{});
    // A sign-in counts as finished only once the summary shows both SignedIn and a sync time,
    // since the first pass follows the sign-in.
    ASSERT_TRUE(until([&] { return c.summary().state == acc::AccountState::SignedIn && c.summary().synced_at; }))
        << c.summary().error.value_or("no error");
    ASSERT_TRUE(until([&] { return !c.pass_running(); }));
  }
  // One sync pass started now, run to its end.
  void sync(Core& c) {
    start_account_sync(*c.s);
    ASSERT_TRUE(until([&] { return !c.pass_running(); }));
  }
  // The bytes sent to the loopback port from a thread of its own, and the whole reply.
  std::string talk(uint16_t port, std::string bytes) {
    // The exchange runs on its own thread because the listener only makes progress while this
    // thread polls the io_context; talking from this thread would block it. An empty string stands
    // for no reply.
    auto reply = std::async(std::launch::async, [port, bytes] { return FakeCloud::talk_to_loopback(port, bytes); });
    EXPECT_TRUE(until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return reply.get().value_or("");
  }

  mc::clock::ManualClock clock;
  asio::io_context context;
  FakeCloud cloud;
  marrowvane_test::TestFolder folder{"marrowvane-account-runtime"};
  std::vector<std::unique_ptr<Core>> cores;
};

// A client of the loopback listener that connects and sends nothing.
class SilentClient {
 public:
  explicit SilentClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A failed connect leaves fd_ at -1, which connected() reports.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Whether the listener has closed the connection; what it sent before is kept in `got`.
  bool closed() {
    char chunk[512];
    for (;;) {
      const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) got.append(chunk, static_cast<size_t>(n));
      else return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  }
  std::string got;

 private:
  int fd_;
};

// Returns the first value whose key matches, or an empty string if the URL has no such parameter.
std::string param(const std::string& url, std::string_view name) {
  for (auto& [k, v] : acc::oauth::query_params(url))
    if (k == name) return v;
  return {};
}

TEST_F(AccountRuntime, SigningInThroughTheBrowserRemembersTheSessionAndChecksIn) {
  auto& a = core("a");
  marrowvane_core::log::Capture log;
  sign_in(a);
  auto sum = a.summary();
  EXPECT_EQ(sum.who, "ann@example.com");
  // One device: only this computer has checked in.
  EXPECT_EQ(sum.devices, 1u);
  EXPECT_FALSE(sum.error);
  EXPECT_TRUE(a.remembered());
  EXPECT_TRUE(cloud.document("users/u1/devices/" + a.id()));
  // Exactly one browser visit: the fake cloud followed the sign-in page, got a 302 to the loopback
  // address and then read the listener's page.
  ASSERT_EQ(cloud.visits().size(), 1u);
  auto visit = cloud.visits()[0];
  EXPECT_EQ(visit.status, 302);
  EXPECT_TRUE(visit.reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << visit.reply;
  EXPECT_NE(visit.reply.find("<h1 style=\"font-size:20px;margin:0 0 8px\">Signed in</h1>"), std::string::npos);
  EXPECT_EQ(param(visit.address, "scope"), "openid email profile");
  auto redirect = param(visit.address, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  // The browser is sent back to the redirect address the sign-in asked for, carrying a state
  // parameter.
  EXPECT_TRUE(visit.location.starts_with(redirect + "/?state=")) << visit.location;
  EXPECT_EQ(a.platform->calls_of("open https://127.0.0.1:").size(), 1u);
  EXPECT_TRUE(log.contains("signed in to the account as ann@example.com"));
  // What the core hands to the view mirrors the account summary.
  auto view = account_sync::shown(*a.s);
  EXPECT_EQ(view.state, ipc::AccountState::SignedIn);
  EXPECT_EQ(view.devices, 1u);
  EXPECT_TRUE(view.synced_ms);
}

TEST_F(AccountRuntime, TheListenerAnswersEveryConnectionAndWaitsForTheGenuineRedirect) {
  core("a");
  std::promise<std::string> opened;
  // Runs the sign-in on its own rather than through a core command, so the test gets the browser
  // address and can talk to the listener itself.
  auto started = marrowvane_test::start(
      context, account_sync::sign_in_with_google(cores[0]->cloud->http(), cores[0]->cloud->project(),
                                                 cores[0]->cloud->endpoints(), [&](const std::string& url) {
                                                   opened.set_value(url);
                                                   return mc::Status();
                                                 }));
  auto url_future = opened.get_future();
  ASSERT_TRUE(until([&] { return url_future.wait_for(0s) == std::future_status::ready; }));
  auto url = url_future.get();
  auto redirect = param(url, "redirect_uri");
  auto port = static_cast<uint16_t>(std::stoul(redirect.substr(std::string("http://127.0.0.1:").size())));
  auto state = param(url, "state");
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(param(url, "code_challenge_method"), "S256");

  struct Case {
    std::string what, bytes, page;
  };
  std::string wrong_state = state;
  // Changes only the first character of the state, swapping 'A' and 'B' so the result always
  // differs from the genuine state.
  wrong_state[0] = wrong_state[0] == 'A' ? 'B' : 'A';
  // Each case is one connection: a page text means the reply must contain it, an empty page means
  // the listener closed the connection without replying. None of them ends the sign-in.
  const Case cases[] = {
      {"the page icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", "Waiting for the sign-in to finish."},
      {"a state one letter off", "GET /?code=c&state=" + wrong_state + " HTTP/1.1\r\n\r\n", "Sign-in could not be verified"},
      {"no state", "GET /?code=c HTTP/1.1\n\n", "Sign-in could not be verified"},
      {"one word", "GARBAGE\r\n", ""},
      {"8,193 bytes without a line end", std::string(8193, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto reply = talk(port, c.bytes);
    if (c.page.empty()) EXPECT_EQ(reply, "") << c.what;
    else EXPECT_NE(reply.find(c.page), std::string::npos) << c.what << ": " << reply;
  }
  // A client that sends nothing is let go after 10 s, with no reply. Connections are taken in
  // the order they came: once the page icon's, made after it, is answered, the silent one's
  // wait has begun.
  SilentClient silent(port);
  ASSERT_TRUE(silent.connected());
  EXPECT_NE(talk(port, "GET /favicon.ico HTTP/1.1\r\n\r\n").find("Waiting for the sign-in to finish."), std::string::npos);
  // At 9 s the silent connection is still open; the next second reaches the 10 s limit.
  clock.advance(9s);
  settle();
  EXPECT_FALSE(silent.closed());
  clock.advance(1s);
  ASSERT_TRUE(until([&] { return silent.closed(); }));
  EXPECT_EQ(silent.got, "");
  EXPECT_FALSE(started.done()) << "nothing so far ends the sign-in";

  // The genuine browser visit blocks until the listener answers, so it runs on its own thread
  // while this one polls.
  auto genuine = std::async(std::launch::async, [&] { return cloud.browse(url); });
  ASSERT_TRUE(until([&] { return started.done(); }));
  auto& google = started.get();
  ASSERT_TRUE(google) << google.error().chain();
  // The returned token and redirect are those of the fake user u1 and of the listener that took
  // the redirect.
  EXPECT_EQ(google->id_token, "google-id-u1");
  EXPECT_EQ(google->redirect_uri, redirect);
  EXPECT_NE(genuine.get().reply.find("Marrowvane is connected to your account."), std::string::npos);
  // The listener is gone with the sign-in.
  EXPECT_FALSE(FakeCloud::talk_to_loopback(port, "GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(AccountRuntime, ABrowserThatCannotBeOpenedEndsInTheTimeOut) {
  auto& a = core("a");
  // A browser that cannot be opened does not end the sign-in at once; the core stays SigningIn
  // until its wait runs out.
  a.platform->script([](auto& facts) { facts.opener = [](const std::string&) { return mc::fail("no browser"); }; });
  marrowvane_core::log::Capture log;
  handle_command(*a.s, RuntimeCommand::SignIn{});
  ASSERT_TRUE(until([&] { return log.contains("could not open the browser for sign-in: no browser"); }));
  EXPECT_EQ(a.summary().state, acc::AccountState::SigningIn);
  // At 299 s the sign-in still waits; one more second reaches 300 s and it ends as SignedOut with
  // the timeout error.
  clock.advance(299s);
  settle();
  EXPECT_EQ(a.summary().state, acc::AccountState::SigningIn);
  clock.advance(1s);
  ASSERT_TRUE(until([&] { return a.summary().state == acc::AccountState::SignedOut; }));
  EXPECT_EQ(a.summary().error, "sign-in timed out waiting for the browser");
  EXPECT_TRUE(log.contains("sign-in failed: sign-in timed out waiting for the browser"));
}

TEST_F(AccountRuntime, ADeclinedSignInShowsWhyAndRemembersNothing) {
  auto& a = core("a");
  // The fake user declines, so the cloud sends the browser back with no account and the listener
  // shows the cancelled page.
  cloud.set_signing_in(std::nullopt);
  handle_command(*a.s, RuntimeCommand::SignIn{});
  ASSERT_TRUE(until([&] { return a.summary().state == acc::AccountState::SignedOut; }));
  EXPECT_EQ(a.summary().error, "sign-in was declined");
  EXPECT_FALSE(a.remembered());
  ASSERT_TRUE(until([&] { return cloud.visits().size() == 1; }));
  EXPECT_NE(cloud.visits()[0].reply.find("Sign-in was cancelled"), std::string::npos);
}

TEST_F(AccountRuntime, ABuildWithoutAProjectLogsAndLeavesTheAccountAlone) {
  auto& a = core("a");
  // An empty project name in the account's settings makes sign-in fail before any browser visit,
  // and the account stays Unconfigured.
  a.cloud = acc::Account::make(a.dir, {{"", "key", "client", ""}, acc::Endpoints::under(cloud.base()), cloud.client()});
  a.s->account = std::make_shared<account_sync::CloudAccount>(a.cloud);
  marrowvane_core::log::Capture log;
  handle_command(*a.s, RuntimeCommand::SignIn{});
  ASSERT_TRUE(until([&] { return log.contains("sign-in failed: this build has no Firebase project in it (set MARROWVANE_FIREBASE_PROJECT_ID)"); }));
  EXPECT_EQ(a.summary().state, acc::AccountState::Unconfigured);
  EXPECT_TRUE(cloud.visits().empty());
}

TEST_F(AccountRuntime, PassesStartOnlyWhenDueSignedInAndNoneRuns) {
  auto& a = core("a");
  auto ex = context.get_executor();
  // Signed out, no pass is due at any time, and none is recorded as started.
  EXPECT_FALSE(a.s->account->sync_if_due(*a.s, ex, 120s)) << "signed out";
  EXPECT_FALSE(a.cloud->sync_started_at);
  sign_in(a);
  auto started = *a.cloud->sync_started_at;
  // After 117.9 s from the sign-in's pass nothing is due; after 100 ms more, 118 s in, the same
  // 120 s interval makes a pass start.
  clock.advance(117900ms);
  EXPECT_FALSE(a.s->account->sync_if_due(*a.s, ex, 120s));
  EXPECT_EQ(*a.cloud->sync_started_at, started);
  clock.advance(100ms);
  EXPECT_TRUE(a.s->account->sync_if_due(*a.s, ex, 120s));
  // A second pass is refused while the first runs.
  EXPECT_FALSE(a.s->account->spawn_account_sync(*a.s, ex)) << "one pass at a time";
  ASSERT_TRUE(until([&] { return !a.pass_running(); }));
  // A run whose key lasts for this run only starts none from the timer or the wish.
  a.s->identity_kept = false;
  // Well past the interval, neither the timer tick nor an asked-for pass starts one while
  // identity_kept is false.
  clock.advance(200s);
  account_sync_tick(*a.s);
  start_account_sync(*a.s);
  EXPECT_FALSE(a.pass_running());
}

TEST_F(AccountRuntime, AComputerTurnedAwayAsNotPairedAsksForAPassWithinThirtySeconds) {
  auto& a = core("a");
  sign_in(a);
  auto last = *a.cloud->sync_started_at;
  // Raises the network event for a peer that turned this computer away as not paired; recheck
  // marks whether a second look at the account could help.
  auto refused = [&](bool recheck) {
    handle_net_event(*a.s, marrowvane_net::NetEvent::AuthFailed{
                               .id = std::string(64, 'b'), .name = "Bravo", .text = "not paired", .recheck = recheck});
  };
  // Well within 30 s of the last pass a refusal starts none, and a refusal that needs no second
  // look starts none at any time.
  clock.advance(27s);
  refused(true);
  EXPECT_FALSE(a.pass_running());
  EXPECT_EQ(*a.cloud->sync_started_at, last);
  // 31 s after the last pass the limit is past, yet a refusal without recheck still starts
  // nothing.
  clock.advance(4s);
  refused(false);
  EXPECT_FALSE(a.pass_running());
  EXPECT_EQ(*a.cloud->sync_started_at, last);
  // Past 30 s it does, long before the 120 s timer would.
  refused(true);
  // The refusal with recheck starts a new pass; waiting for a changed start time and a finished
  // pass shows it ran to its end.
  ASSERT_TRUE(until([&] { return *a.cloud->sync_started_at != last && !a.pass_running(); }));
  EXPECT_EQ(a.summary().state, acc::AccountState::SignedIn);
}

TEST_F(AccountRuntime, AStoreThatRefusesTheTokenMakesTheNextPassRenewIt) {
  auto& a = core("a");
  sign_in(a);
  // The store now refuses the current id token while the session itself stays valid.
  cloud.revoke_id_tokens();
  marrowvane_core::log::Capture log;
  sync(a);
  ASSERT_TRUE(a.summary().error);
  EXPECT_NE(a.summary().error->find("the sign-in was not accepted"), std::string::npos) << *a.summary().error;
  EXPECT_TRUE(log.contains("account sync failed: "));
  // A refused token fails the pass but keeps the account signed in, with the reason in its error.
  EXPECT_EQ(a.summary().state, acc::AccountState::SignedIn);
  cloud.clear_requests();
  sync(a);
  EXPECT_FALSE(a.summary().error);
  ASSERT_FALSE(cloud.requests().empty());
  // The next pass asks for a new token first, though the old one had not yet reached its expiry,
  // and the error is cleared.
  EXPECT_EQ(cloud.requests()[0].path, "/v1/token") << "renewed before its time";
}

TEST_F(AccountRuntime, ARevokedRefreshTokenSignsOut) {
  auto& a = core("a");
  sign_in(a);
  cloud.revoke_refresh_tokens("u1");
  // An hour on, the next pass must renew its token, which the revoked refresh token no longer
  // allows.
  clock.advance(3600s);
  marrowvane_core::log::Capture log;
  sync(a);
  auto sum = a.summary();
  EXPECT_EQ(sum.state, acc::AccountState::SignedOut);
  EXPECT_EQ(sum.error, "signed out: the account session expired");
  EXPECT_FALSE(a.remembered());
  EXPECT_TRUE(log.contains("account sync failed: the account is no longer signed in (INVALID_REFRESH_TOKEN)"));
  // Signing out also empties the list of computers trusted through the account.
  EXPECT_TRUE(a.s->net->trust().on_account().empty());
}

TEST_F(AccountRuntime, SigningOutTakesThisComputerOffTheList) {
  auto& a = core("a");
  sign_in(a);
  ASSERT_TRUE(cloud.document("users/u1/devices/" + a.id()));
  handle_command(*a.s, RuntimeCommand::SignOut{});
  ASSERT_TRUE(until([&] { return a.summary().state == acc::AccountState::SignedOut; }));
  EXPECT_FALSE(a.summary().error);
  EXPECT_FALSE(a.remembered());
  // The device document is removed after the state changes, so it is waited for separately.
  ASSERT_TRUE(until([&] { return !cloud.document("users/u1/devices/" + a.id()); }));
  // Once signed out, asking for a pass starts none.
  start_account_sync(*a.s);
  EXPECT_FALSE(a.pass_running()) << "signed out: no pass";
}

TEST_F(AccountRuntime, TakingOffWhatNamesNoComputerFailsAsAForget) {
  auto& a = core("a");
  sign_in(a);
  // The id is marked as being removed before the command is handled; the handler clears the mark
  // when it is done, success or not.
  a.s->feed.status.lock()->removing.insert("not-a-key");
  handle_command(*a.s, RuntimeCommand::TakeOffAccount{"not-a-key"});
  ASSERT_TRUE(until([&] { return a.s->feed.status.lock()->removing.empty(); }));
  auto error = a.s->feed.status.lock()->action_error;
  ASSERT_TRUE(error);
  // The failure is reported as a forget action.
  EXPECT_EQ(error->kind, ipc::ActionError::Kind::forget);
  EXPECT_EQ(error->text, "that id does not name a computer");
}

// Two computers on one account: each finds the other, shared settings and the layout travel
// between them, one takes the other off for good, and a revoked sign-in ends the session.
TEST_F(AccountRuntime, TwoCoresShareOneAccount) {
  auto& a = core("a");
  auto& b = core("b");
  sign_in(a);
  sign_in(b);
  // a signed in before b had checked in, so a needs another pass to see b.
  sync(a);
  for (auto* c : {&a, &b}) {
    auto* other = c == &a ? &b : &a;
    EXPECT_EQ(c->summary().devices, 2u);
    // Each core's version map names only the other computer, not itself.
    auto versions = c->s->feed.status.lock()->account_versions;
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{other->id(), std::string(kAppVersion)}}));
    EXPECT_EQ(c->s->net->trust().on_account(), std::set<std::string>{other->id()});
  }

  // A shared setting changed on a reaches b's settings and its config.json.
  clock.advance(1s);
  update_config(*a.s, [](mc::config::Config& c) { c.pointer_speed = 1.75; });
  sync(a);
  sync(b);
  EXPECT_EQ(b.s->config.lock()->pointer_speed, 1.75);
  // Reads config.json from the test folder set in the fixture, where b saved its settings.
  auto saved = mc::config::Config::load();
  EXPECT_EQ(saved.pointer_speed, 1.75);

  // A layout change on a reaches b's engine.
  clock.advance(1s);
  mc::layout::Layout moved;
  // The new layout takes the current wall time, which b's engine shows after the two passes, along
  // with its own position.
  moved.updated_at = clock.wall_ms();
  moved.positions = {{a.id(), {0, 0}}, {b.id(), {1920, 0}}};
  engine_step(*a.s, [&](Engine& e, Effects& out) { out = e.adopt_layout(moved); });
  sync(a);
  sync(b);
  {
    auto engine = b.s->pointer.engine.lock();
    EXPECT_EQ((*engine)->layout.updated_at, moved.updated_at);
    EXPECT_EQ((*engine)->layout.positions.count(b.id()), 1u);
  }

  // a takes b off for good; b's next pass signs it out, and a new sign-in does not let it back.
  a.s->feed.status.lock()->removing.insert(b.id());
  handle_command(*a.s, RuntimeCommand::TakeOffAccount{b.id()});
  ASSERT_TRUE(until([&] { return a.s->feed.status.lock()->removing.empty() && !a.pass_running(); }));
  EXPECT_FALSE(a.s->feed.status.lock()->action_error);
  // Taking off writes a revoked record for b and leaves a with one device.
  EXPECT_TRUE(cloud.document("users/u1/revoked/" + b.id()));
  EXPECT_EQ(a.summary().devices, 1u);
  marrowvane_core::log::Capture log;
  sync(b);
  // b's pass ends in sign-out with the taken-off text, not in a failed pass, and b no longer
  // trusts any computer through the account.
  EXPECT_EQ(b.summary().state, acc::AccountState::SignedOut);
  EXPECT_EQ(b.summary().error, std::string(kTakenOffText));
  EXPECT_FALSE(b.remembered());
  EXPECT_FALSE(log.contains("account sync failed"));
  EXPECT_TRUE(b.s->net->trust().on_account().empty());
  // Signing in again ends with the same taken-off error and no new device document for b.
  handle_command(*b.s, RuntimeCommand::SignIn{});
  ASSERT_TRUE(until([&] { return b.summary().error == std::string(kTakenOffText) && !b.pass_running(); }));
  EXPECT_EQ(b.summary().state, acc::AccountState::SignedOut);
  EXPECT_FALSE(cloud.document("users/u1/devices/" + b.id()));

  // A revoked refresh token signs a out.
  cloud.revoke_refresh_tokens("u1");
  // As in the single-core test, an hour on the revoked refresh token cannot be renewed, so a's
  // pass signs it out.
  clock.advance(3600s);
  sync(a);
  EXPECT_EQ(a.summary().error, "signed out: the account session expired");
  EXPECT_FALSE(a.remembered());
}

}  // namespace marrowvane::runtime::account_scenes
