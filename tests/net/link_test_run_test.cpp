// The asking side of a link test against answering sides that misbehave, on the in-memory
// network: one that leaves the test stream unread, one that echoes something else, and one
// reached through a relay, which must be asked for at most 8 MiB.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/async/async.h"
#include "net/framing.h"
#include "net/link_test_run.h"
#include "net/rules.h"
#include "net/streams.h"
#include "transport/helpers.h"
#include "transport/memory.h"

namespace marrowvane_core::probe {
namespace {

using namespace std::chrono_literals;
using marrowvane_transport::BiStream;
using marrowvane_transport::Connection;
namespace tt = marrowvane_transport::testing;

// Serves each test stream the peer opens: the header and request are read, then `answer` runs.
using Answer = std::function<asio::awaitable<void>(BiStream, Probe)>;

// Serves streams one at a time until the connection ends or a stream brings a bad frame or an
// unparsable Probe. Any of these stops the serving of later streams too.
asio::awaitable<void> answering(std::shared_ptr<Connection> connection, Answer answer) {
  for (;;) {
    auto next = connection->accept_bi();
    auto stream = co_await std::move(next);
    if (!stream) co_return;
    // The header is read only to move past it; its content is not checked.
    auto header = co_await marrowvane_net::read_frame_with_deadline(*stream->recv, marrowvane_net::SMALL_FRAME_LIMIT);
    auto request = co_await marrowvane_net::read_frame_with_deadline(*stream->recv, marrowvane_net::PROBE_FRAME_LIMIT);
    if (!header || !request) co_return;
    // The request frame's bytes are parsed as text into a Probe.
    auto probe = Probe::deserialize(std::string_view(reinterpret_cast<const char*>(request->data()), request->size()));
    if (!probe) co_return;
    // The answer is awaited before the next stream is accepted, so answers never overlap.
    co_await answer(std::move(*stream), *probe);
  }
}

// Echoes frames until the asking side finishes.
asio::awaitable<void> echo_back(BiStream s) {
  // Echoes frames until a read fails, which includes the asker finishing its side, then finishes
  // its own side.
  for (;;) {
    auto frame = co_await marrowvane_net::read_frame_with_deadline(*s.recv, marrowvane_net::PROBE_FRAME_LIMIT);
    if (!frame) break;
    co_await marrowvane_net::write_frame(*s.send, *frame);
  }
  (void)s.send->finish();
}

// Holds the final result next to every report passed to the publish callback, in order.
struct Run {
  LinkTest result;
  std::vector<LinkTest> published;
};

// When `paths` is given, it replaces the asking side's path list, so a relayed route can be
// staged.
Run run_against(Answer answer, std::vector<marrowvane_transport::PathInfo> paths = {}) {
  auto pair = tt::Pair::make(tt::Kind::Memory);
  Run run;
  tt::run([&]() -> asio::awaitable<void> {
    auto connected = co_await tt::connect_pair(pair);
    CO_ASSERT_OK(connected);
    marrowvane_net::open_up(*connected->a);
    marrowvane_net::open_up(*connected->b);
    if (!paths.empty()) pair.net->set_paths(*connected->a, paths);
    // The answering side runs detached on the second connection while the first one asks.
    asio::co_spawn(co_await asio::this_coro::executor, answering(connected->b, answer), asio::detached);
    run.result = co_await run_link_test(connected->a, 2, 1ms, 200ms,
                                        [&](const LinkTest& t) { run.published.push_back(t); });
    connected->a->close(0, "done");
  }());
  return run;
}

TEST(LinkTestAsking, APeerThatLeavesTheStreamUnreadNeedsANewerVersion) {
  // The stream is dropped without reading. The test must end as kNeedsNewer, after one latency
  // report and then a final report equal to the result.
  auto run = run_against([](BiStream, Probe) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(run.result.stage, Stage::failed);
  EXPECT_EQ(run.result.error, std::string(kNeedsNewer));
  ASSERT_EQ(run.published.size(), 2u);
  EXPECT_EQ(run.published[0].stage, Stage::latency);
  EXPECT_EQ(run.published[1], run.result);
}

TEST(LinkTestAsking, AReplyThatIsNotTheNumberSentFailsTheTest) {
  // Nine zero bytes do not match the reply expected, and eight bytes that name another number fail
  // the test as well.
  for (const auto& reply : {marrowvane_net::Bytes(9, 0), marrowvane_net::Bytes{0, 0, 0, 0, 0, 0, 0, 7}}) {
    auto run = run_against([reply](BiStream s, Probe) -> asio::awaitable<void> {
      auto frame = co_await marrowvane_net::read_frame_with_deadline(*s.recv, marrowvane_net::PROBE_FRAME_LIMIT);
      if (frame) co_await marrowvane_net::write_frame(*s.send, reply);
      // Keeps the stream open after replying, so the failure comes from the reply rather than from
      // an end of stream.
      co_await async::sleep_for(1s);
    });
    EXPECT_EQ(run.result.stage, Stage::failed);
    EXPECT_EQ(run.result.error, std::string(kAnsweredOther)) << reply.size();
    // No latency is recorded from a wrong reply.
    EXPECT_FALSE(run.result.latency);
  }
}

TEST(LinkTestAsking, ThroughARelayEachRunAsksForAtMostEightMebibytes) {
  std::vector<Probe> asked;
  marrowvane_transport::PathInfo relayed;
  // A selected Extra path with a relay URL makes the connection relayed; `via` is expected to be
  // the URL's host.
  relayed.remote.kind = marrowvane_transport::RemoteAddr::Kind::Extra;
  relayed.remote.extra = "https://relay.example.com/";
  relayed.selected = true;
  auto run = run_against(
      [&](BiStream s, Probe p) -> asio::awaitable<void> {
        asked.push_back(p);
        // Only echo probes are answered; download and upload streams go unanswered.
        if (p.kind == Probe::Kind::Echo) co_await echo_back(std::move(s));
      },
      {relayed});
  EXPECT_EQ(run.result.direct, false);
  EXPECT_EQ(run.result.via, "relay.example.com");
  ASSERT_TRUE(run.result.latency);
  EXPECT_EQ(run.result.latency->samples, 2u);
  // Three probes are expected: the echo, then download and upload, each capped at
  // kRelayedMaxBytes.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], Probe::download(200, kRelayedMaxBytes));
  EXPECT_EQ(asked[2], Probe::upload(200, kRelayedMaxBytes));
  // No upload report ever came.
  EXPECT_EQ(run.result.stage, Stage::failed);
  EXPECT_TRUE(run.result.error);
}

}  // namespace
}  // namespace marrowvane_core::probe
