// The HTTP client against the fake cloud over real HTTPS: requests side by side on kept
// connections, given-up waits, time-outs, and connections the server closes.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <condition_variable>
#include <mutex>

#include "core/http/http.h"
#include "support/async_run.h"
#include "support/fake_cloud.h"

namespace {

namespace acc = marrowvane_core::account;
using marrowvane_core::ErrorKind;
using Reply = marrowvane_core::Result<marrowvane_core::http::HttpReply>;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;
using marrowvane_test::run;
using namespace std::chrono_literals;

// Where the fake's answers wait: each arrival is counted, and answers go out once enough
// arrived or the gate was released (or after a long while, so a failing test still ends).
class Gate {
 public:
  // Whether the gate opened, rather than the wait running out.
  bool pass() {
    std::unique_lock l(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(l, 20s, [&] { return released_ || arrived_ >= open_at_; });
  }
  void open_at_arrivals(int n) {
    std::lock_guard l(mutex_);
    open_at_ = n;
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, 20s, [&] { return arrived_ >= n; });
  }
  void release() {
    std::lock_guard l(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool is_released() {
    std::lock_guard l(mutex_);
    return released_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int open_at_ = 1;
  bool released_ = false;
};

class HttpClient : public ::testing::Test {
 protected:
  marrowvane_core::http::HttpRequest get(const std::string& path) { return {"GET", cloud_.base() + path, {}, {}}; }
  // Answers every request with its own path, so crossed replies show.
  static std::optional<FakeReply> echo(const FakeRequest& r) { return FakeReply::json(200, r.path); }

  FakeCloud cloud_;
};

TEST_F(HttpClient, RequestsAtOnceGoSideBySideAndKeepTheirConnections) {
  auto client = cloud_.client();
  auto apart = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<Gate>();
  cloud_.intercept = [gate, apart](const FakeRequest& r) {
    // Neither is answered until both arrived: requests taken one after the other would wait
    // out the gate.
    if (!gate->pass()) ++*apart;
    return echo(r);
  };
  for (int round = 1; round <= 3; ++round) {
    gate->open_at_arrivals(2 * round);
    asio::io_context ctx;
    std::optional<Reply> a, b;
    asio::co_spawn(ctx, client->send(get("/a")), [&](std::exception_ptr, Reply r) { a = std::move(r); });
    asio::co_spawn(ctx, client->send(get("/b")), [&](std::exception_ptr, Reply r) { b = std::move(r); });
    ctx.run();
    ASSERT_TRUE(a && *a && b && *b) << "round " << round;
    EXPECT_EQ((*a)->body, "/a");
    EXPECT_EQ((*b)->body, "/b");
  }
  EXPECT_EQ(apart->load(), 0);
  // Two connections for two requests at once, both kept for the later rounds.
  EXPECT_EQ(cloud_.handshakes(), 2);

  // A blocking caller shares them too.
  auto now = client->send_now(get("/c"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "/c");
  EXPECT_EQ(cloud_.handshakes(), 2);
}

TEST_F(HttpClient, AGivenUpWaitEndsAtOnceAndLeavesNothingForTheNextRequest) {
  auto client = cloud_.client();
  auto gate = std::make_shared<Gate>();
  // Only the release opens it.
  gate->open_at_arrivals(2);
  cloud_.intercept = [gate](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path == "/held") gate->pass();
    return echo(r);
  };
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<Reply> held;
  asio::co_spawn(ctx, client->send(get("/held")),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Reply r) {
                   held = std::move(r);
                 }));
  ctx.poll();
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  // Ended while the server still holds its answer.
  EXPECT_FALSE(gate->is_released());
  ASSERT_TRUE(held && !*held);
  EXPECT_EQ(held->error().kind(), ErrorKind::Interrupted);
  gate->release();

  // The held answer, when it comes, reaches no later request.
  for (const char* path : {"/next", "/after"}) {
    auto reply = run(client->send(get(path)));
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->body, path);
  }
}

TEST_F(HttpClient, SilenceTimesOutByTheRequestsLimitElseTheClients) {
  cloud_.intercept = [](const FakeRequest& r) {
    auto reply = echo(r);
    if (r.path == "/silent") reply->delay = 1500ms;
    return reply;
  };
  struct Case {
    const char* what;
    std::chrono::milliseconds client_limit;
    std::optional<std::chrono::milliseconds> request_limit;
  };
  for (const auto& c : {Case{"the client's limit", 300ms, std::nullopt}, Case{"the request's own limit", 30s, 300ms}}) {
    auto client = cloud_.client(c.client_limit);
    auto request = get("/silent");
    request.timeout = c.request_limit;
    auto silent = run(client->send(std::move(request)));
    ASSERT_FALSE(silent) << c.what;
    EXPECT_EQ(silent.error().kind(), ErrorKind::TimedOut) << c.what << ": " << silent.error().chain();
    // The client goes on after a time-out (on a new connection, whose handshake may take longer
    // than the short limit under a sanitizer).
    auto next = get("/quick");
    next.timeout = 30s;
    auto quick = run(client->send(std::move(next)));
    ASSERT_TRUE(quick) << c.what << ": " << quick.error().chain();
    EXPECT_EQ(quick->body, "/quick");
  }
}

TEST_F(HttpClient, AConnectionTheServerClosedIsReplacedOnTheNextRequest) {
  auto client = cloud_.client();
  struct Case {
    const char* what;
    std::function<void()> close;
  };
  cloud_.intercept = [](const FakeRequest& r) {
    auto reply = echo(r);
    // Without a length the body ends with the connection.
    if (r.path == "/last") reply->no_length = true;
    return reply;
  };
  const Case cases[] = {
      {"closed while idle", [&] { cloud_.close_connections(); }},
      {"closed after a reply", [&] { ASSERT_TRUE(run(client->send(get("/last")))); }},
  };
  int handshakes = 0;
  for (const auto& c : cases) {
    auto first = run(client->send(get("/first")));
    ASSERT_TRUE(first) << c.what;
    handshakes = cloud_.handshakes();
    c.close();
    auto again = run(client->send(get("/again")));
    ASSERT_TRUE(again) << c.what << ": " << again.error().chain();
    EXPECT_EQ(again->body, "/again") << c.what;
    EXPECT_EQ(cloud_.handshakes(), handshakes + 1) << c.what;
  }
}

TEST_F(HttpClient, ACallbackThatWaitsForAnotherRequestFailsInsteadOfHanging) {
  cloud_.intercept = echo;
  auto client = cloud_.client();
  auto request = get("/outer");
  std::optional<std::string> inner_failure;
  request.on_body = [&](std::string_view) -> marrowvane_core::Status {
    auto inner = client->send_now(get("/inner"));
    if (inner) return {};
    inner_failure = inner.error().chain();
    return marrowvane_core::fail(inner.error());
  };
  auto outer = client->send_now(request);
  ASSERT_FALSE(outer);
  ASSERT_TRUE(inner_failure);
  EXPECT_EQ(*inner_failure, "a request of the HTTP client cannot wait for another from inside its callbacks");
  EXPECT_EQ(outer.error().chain(), *inner_failure);
}

}  // namespace
