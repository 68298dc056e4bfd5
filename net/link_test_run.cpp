/*
 * Runs the asking side of a link test over one connection: run_link_test opens three test streams
 * in turn, each begun by open_test_stream with the stream header and a text request. The echo run
 * times numbered 8-byte frames that come back. The download run reads with the same Counter the
 * answering side uses. The upload run splits into a sender task writing zeros and a reader that
 * turns the peer's Tally reports into a rate. One LinkTest record is filled in stage by stage and
 * handed to the progress callback after each change, and a failure in any stage ends the test
 * there.
 */
#include "net/link_test_run.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/async/async.h"
#include "net/framing.h"
#include "net/link_test.h"
#include "net/net.h"
#include "net/streams.h"

namespace marrowvane_core::probe {

using marrowvane_transport::BiStream;
using marrowvane_transport::Connection;
using marrowvane_transport::RemoteAddr;
using marrowvane_transport::SharedBytes;
using marrowvane_net::PROBE_FRAME_LIMIT;
using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 65'536;
constexpr auto kRunSlack = 10s;
constexpr auto kReportSlack = 20s;

uint64_t whole_ms(clock::Duration d) {
  // Negative durations become 0 and fractions of a millisecond are dropped, so 2.9 ms gives 2.
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// One timed round trip: the number out, the same number back.
asio::awaitable<Status> round_trip(BiStream& stream, uint64_t i) {
  std::array<uint8_t, 8> body{};
  // Sends the number big-endian, so 258 becomes 00 00 00 00 00 00 01 02; the answer must be these
  // 8 bytes exactly.
  for (int k = 0; k < 8; ++k) body[k] = static_cast<uint8_t>(i >> (56 - 8 * k));
  auto write = marrowvane_net::write_frame(*stream.send, body);
  if (auto written = co_await std::move(write); !written) co_return written;
  auto read = marrowvane_net::read_frame_with_deadline(*stream.recv, PROBE_FRAME_LIMIT);
  auto reply = co_await std::move(read);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->size() != body.size() || !std::equal(body.begin(), body.end(), reply->begin()))
    co_return fail(std::string(kAnsweredOther));
  co_return Status{};
}

asio::awaitable<Result<Latency>> echo_run(Connection& connection, uint64_t echoes, clock::Duration gap) {
  auto open = open_test_stream(connection, Probe::echo());
  auto stream = co_await std::move(open);
  if (!stream) co_return fail(std::move(stream.error()));
  std::vector<std::chrono::nanoseconds> times;
  // Runs echoes + 1 trips and times all but trip 0, so echoes of 5 gives 5 times; the gap follows
  // every trip, the last one included.
  for (uint64_t i = 0; i <= echoes; ++i) {
    const auto t0 = clock::now();
    auto trip = async::timeout(kRoundTripWait, round_trip(*stream, i));
    auto done = co_await std::move(trip);
    if (!done) co_return fail(std::string(kStoppedAnswering));
    if (!*done) {
      // A peer ending the stream on the first trip is reported with kNeedsNewer; a later end, or
      // any other error, is passed on as it is.
      if (i == 0 && ended_by_peer(done->error())) co_return fail(std::string(kNeedsNewer));
      co_return fail(std::move(done->error()));
    }
    if (i > 0) times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0));
    auto pause = async::sleep_for(gap);
    co_await std::move(pause);
  }
  (void)stream->send->finish();
  auto latency = Latency::of(times);
  // With echoes of 0, no trip is timed and Latency::of gets an empty list.
  if (!latency) co_return fail(std::string(kNoRoundTrips));
  co_return *latency;
}

asio::awaitable<Status> download_run(Connection& connection, clock::Duration run_length, uint64_t limit,
                                     LinkTest& test, const Progress& publish) {
  auto open = open_test_stream(connection, Probe::download(whole_ms(run_length), limit));
  auto stream = co_await std::move(open);
  if (!stream) co_return fail(std::move(stream.error()));
  // The counter is bounded by the same run length and limit the request asked the peer for.
  Counter counter(run_length, limit);
  for (;;) {
    auto step = counter.read_from(*stream->recv);
    auto got = co_await std::move(step);
    if (!got) co_return fail(std::move(got.error()));
    if (*got == Counter::Step::Done) break;
    // Progress is published only once at least two samples exist.
    if (*got == Counter::Step::Sampled && counter.samples().size() >= 2) {
      test.download = Rate::of(counter.samples());
      publish(test);
    }
  }
  (void)stream->recv->stop(0);
  test.download = Rate::of(counter.finish());
  co_return Status{};
}

// Sends zeros until the limit or the time is reached, or the peer stops taking them.
asio::awaitable<void> upload_sender(std::unique_ptr<marrowvane_transport::SendStream> send, uint64_t limit,
                                    clock::Instant until) {
  const auto zeros = std::make_shared<const marrowvane_transport::Bytes>(kChunk, 0);
  uint64_t sent = 0;
  while (sent < limit) {
    const auto now = clock::now();
    // When time is up the sender ends without finishing the stream; only a sender that reached the
    // limit finishes it.
    if (now >= until) co_return;
    const uint64_t n = std::min<uint64_t>(limit - sent, kChunk);
    SharedBytes chunk = n == kChunk ? zeros : std::make_shared<const marrowvane_transport::Bytes>(n, 0);
    // Each write may take only the time left, so a stalled write cannot hold the sender past
    // until.
    auto write = async::timeout(until - now, send->write_chunks(std::vector<SharedBytes>{chunk}));
    auto written = co_await std::move(write);
    // A time-out or failed write ends sending quietly; the reader's reports decide the outcome.
    if (!written || !*written) co_return;
    sent += n;
  }
  (void)send->finish();
}

asio::awaitable<Result<Rate>> report_reader(marrowvane_transport::RecvStream& recv, clock::Duration run_length,
                                            LinkTest& test, const Progress& publish) {
  // Reports are awaited for the run length, capped at kMaxRunMs, plus 20 s of slack, so a 10 s run
  // waits at most 30 s.
  const auto deadline = clock::now() + std::min<clock::Duration>(run_length, kMaxRunMs * 1ms) + kReportSlack;
  std::vector<Sample> samples;
  for (;;) {
    const auto now = clock::now();
    // Each read waits at most kRoundTripWait and never past the deadline; once the deadline has
    // passed, the wait is 0.
    const auto wait = std::min<clock::Duration>(kRoundTripWait, deadline > now ? deadline - now : clock::Duration(0));
    auto read = async::timeout(wait, marrowvane_net::read_frame_with_deadline(recv, PROBE_FRAME_LIMIT));
    auto frame = co_await std::move(read);
    if (!frame) {
      // Silence past the deadline with some reports in hand ends with the rate so far; earlier
      // silence, or silence with no report, fails.
      if (clock::now() >= deadline && !samples.empty()) co_return Rate::of(samples);
      co_return fail(std::string(kStoppedSaying));
    }
    if (!*frame) co_return fail(std::move(frame->error()));
    auto tally = Tally::deserialize(std::string_view(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
    if (!tally) co_return fail(std::move(tally.error()));
    Sample s{tally->ms, tally->bytes};
    // At most kReportsKept samples are kept. After that each report overwrites the last slot, so
    // the newest always sits last, and report 300 lands in slot 255.
    if (samples.size() < kReportsKept) samples.push_back(s);
    else samples.back() = s;
    // A report marked done ends the read with the rate over all kept samples.
    if (tally->done) co_return Rate::of(samples);
    test.upload = Rate::of(samples);
    publish(test);
  }
}

asio::awaitable<Status> upload_run(std::shared_ptr<Connection> connection, clock::Duration run_length, uint64_t limit,
                                   LinkTest& test, const Progress& publish) {
  // The transport counters are read before the stream opens and again after the run, and their
  // difference gives the loss over the upload.
  const auto before = connection->stats();
  auto open = open_test_stream(*connection, Probe::upload(whole_ms(run_length), limit));
  auto stream = co_await std::move(open);
  if (!stream) co_return fail(std::move(stream.error()));
  const auto ex = co_await asio::this_coro::executor;
  // The sender owns the send half and runs on the same executor beside the reader; it stops by
  // itself at run length plus 10 s.
  auto sender = async::spawn(ex, upload_sender(std::move(stream->send), limit, clock::now() + run_length + kRunSlack));
  auto read = report_reader(*stream->recv, run_length, test, publish);
  auto rate = co_await std::move(read);
  // The sender is awaited whether or not the report read succeeded, so no write is still running
  // once upload_run returns.
  auto joined = sender.join();
  co_await std::move(joined);
  if (!rate) co_return fail(std::move(rate.error()));
  test.upload = *rate;
  const auto after = connection->stats();
  // A counter that did not grow gives 0 rather than wrapping.
  const uint64_t sent = after.datagrams_sent > before.datagrams_sent ? after.datagrams_sent - before.datagrams_sent : 0;
  const uint64_t lost = after.packets_lost > before.packets_lost ? after.packets_lost - before.packets_lost : 0;
  test.loss = LinkTest::loss_of(sent, lost);
  co_return Status{};
}

}  // namespace

std::optional<PathView> path_view(const Connection& connection) {
  auto path = connection.selected_path();
  // No selected path gives no view.
  if (!path) return std::nullopt;
  PathView view;
  if (path->remote.kind == RemoteAddr::Kind::Direct) {
    view.kind = PathView::Kind::Ip;
    view.remote = path->remote.addr.to_string();
  } else if (marrowvane_net::is_relay_url(path->remote.extra)) {
    view.kind = PathView::Kind::Relay;
    view.relay_url = path->remote.extra;
  } else {
    view.kind = PathView::Kind::Extra;
  }
  return view;
}

asio::awaitable<Result<BiStream>> open_test_stream(Connection& connection, Probe request) {
  // Opening waits at most kOpenWait. A time-out is reported as kNotTakingPart, and a refusal with
  // the connection's own error.
  auto open = async::timeout(kOpenWait, connection.open_bi());
  auto opened = co_await std::move(open);
  if (!opened) co_return fail(std::string(kNotTakingPart));
  if (!*opened) co_return fail(std::move(opened->error()));
  BiStream stream = std::move(**opened);
  const auto header = marrowvane_net::stream_header(protocol::StreamKind::Probe);
  auto write_header = stream.send->write_all(header);
  if (auto written = co_await std::move(write_header); !written) co_return fail(std::move(written.error()));
  auto write_request = write_text(*stream.send, Probe::serialize(request));
  if (auto written = co_await std::move(write_request); !written) co_return fail(std::move(written.error()));
  co_return stream;
}

asio::awaitable<LinkTest> run_link_test(std::shared_ptr<Connection> connection, uint64_t echoes,
                                        clock::Duration echo_gap, clock::Duration run_length, Progress progress) {
  // Without a callback, publish does nothing, so later steps can call it unconditionally.
  const Progress publish = progress ? std::move(progress) : [](const LinkTest&) {};
  LinkTest test;
  test.started_ms = clock::wall_ms();
  test.stage = Stage::latency;
  auto path = path_of(path_view(*connection));
  test.direct = path.direct;
  test.via = path.via;
  publish(test);

  // Marks the record failed with the error's text, publishes it and returns the record that ends
  // the test.
  auto failed = [&](const Error& e) {
    test.error = said(e);
    test.stage = Stage::failed;
    publish(test);
    return test;
  };

  auto echo = echo_run(*connection, echoes, echo_gap);
  auto latency = co_await std::move(echo);
  if (!latency) co_return failed(latency.error());
  test.latency = *latency;
  publish(test);

  // Only a path known to be direct runs without a byte cap; a relayed or unknown path uses
  // kRelayedMaxBytes for both download and upload.
  const uint64_t limit = test.direct.value_or(false) ? std::numeric_limits<uint64_t>::max() : kRelayedMaxBytes;
  test.stage = Stage::download;
  publish(test);
  auto down = download_run(*connection, run_length, limit, test, publish);
  if (auto done = co_await std::move(down); !done) co_return failed(done.error());
  test.stage = Stage::upload;
  publish(test);

  auto up = upload_run(connection, run_length, limit, test, publish);
  if (auto done = co_await std::move(up); !done) co_return failed(done.error());
  // The path is read again so that the finished record shows the path in use at the end.
  path = path_of(path_view(*connection));
  test.direct = path.direct;
  test.via = path.via;
  test.stage = Stage::done;
  publish(test);
  co_return test;
}

}  // namespace marrowvane_core::probe
