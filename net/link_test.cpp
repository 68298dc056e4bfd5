/*
 * Answers a link test on one stream: serve_link_test reads the asker's request frame, then runs an
 * echo loop, a download that pushes zero bytes, or an upload that counts what arrives. The upload
 * side uses Counter, which times each read against the run's end and turns arrivals into samples
 * at most every 250 ms. Each sample goes back as a text Tally frame, and a last one marked done
 * closes the run.
 */
#include "net/link_test.h"

#include <memory>

#include "core/async/async.h"
#include "net/framing.h"

namespace marrowvane_core::probe {

using namespace std::chrono_literals;
using marrowvane_net::PROBE_FRAME_LIMIT;

// Sends the string's bytes unchanged as one frame; the coroutine holds the string by value, so the
// span stays valid across the await.
asio::awaitable<Status> write_text(marrowvane_transport::SendStream& send, std::string text) {
  auto w = marrowvane_net::write_frame(send, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  co_return co_await std::move(w);
}

namespace {

constexpr auto kRequestWait = 10s;
constexpr auto kEchoWait = 10s;
constexpr auto kFirstByteWait = 10s;
constexpr size_t kDownloadChunk = 65'536;

asio::awaitable<Status> echo_run(marrowvane_transport::SendStream& send, marrowvane_transport::RecvStream& recv) {
  for (;;) {
    auto read = async::timeout(kEchoWait, marrowvane_net::read_frame_with_deadline(recv, PROBE_FRAME_LIMIT));
    auto frame = co_await std::move(read);
    // Ten seconds without a frame fails the run.
    if (!frame) co_return fail("an echo run went quiet");
    // A read that fails, for whatever cause, ends the run as done: the send half is finished and
    // success is returned.
    if (!*frame) {
      (void)send.finish();
      co_return Status{};
    }
    auto write = marrowvane_net::write_frame(send, **frame);
    auto written = co_await std::move(write);
    if (!written) co_return written;
  }
}

asio::awaitable<Status> download_loop(marrowvane_transport::SendStream& send, uint64_t limit) {
  // One 64 KiB buffer of zeros is shared by every full chunk, and only a shorter last chunk gets
  // its own; a limit of 150,000 sends 65,536, 65,536 and 18,928 bytes.
  auto zeros = std::make_shared<const marrowvane_transport::Bytes>(kDownloadChunk, 0);
  uint64_t sent = 0;
  while (sent < limit) {
    uint64_t n = std::min<uint64_t>(limit - sent, kDownloadChunk);
    auto chunk = n == kDownloadChunk ? zeros : std::make_shared<const marrowvane_transport::Bytes>(n, 0);
    auto write = send.write_chunks(std::vector<marrowvane_transport::SharedBytes>{chunk});
    auto written = co_await std::move(write);
    // A refused write ends the loop early and is still reported as success; the caller bounds the
    // loop by time.
    if (!written) break;
    sent += n;
  }
  co_return Status{};
}

asio::awaitable<Status> upload_run(marrowvane_transport::SendStream& send, marrowvane_transport::RecvStream& recv,
                                   RunLimits limits) {
  Counter counter(std::chrono::milliseconds(limits.run_ms), limits.max_bytes);
  for (;;) {
    auto step = counter.read_from(recv);
    auto outcome = co_await std::move(step);
    if (!outcome) {
      (void)recv.stop(0);
      co_return fail(std::move(outcome.error()));
    }
    if (*outcome == Counter::Step::GoOn) continue;
    if (*outcome == Counter::Step::Sampled) {
      // The sample just taken is the newest, and it is reported as a tally not marked done.
      auto& s = counter.samples().back();
      auto write = write_text(send, Tally::serialize(Tally{s.bytes, s.ms, false}));
      auto written = co_await std::move(write);
      if (!written) {
        (void)recv.stop(0);
        co_return written;
      }
      continue;
    }
    (void)recv.stop(0);
    // After Done the receive half is stopped, and the final tally, marked done, carries the last
    // sample, or zeros when there is none.
    auto samples = counter.finish();
    Tally last{0, 0, true};
    if (!samples.empty()) last = Tally{samples.back().bytes, samples.back().ms, true};
    auto write = write_text(send, Tally::serialize(last));
    auto written = co_await std::move(write);
    if (!written) co_return written;
    (void)send.finish();
    co_return Status{};
  }
}

}  // namespace

uint64_t Counter::ms_since_start(clock::Instant now) const {
  // Gives zero before the first byte, and also when the clock reads earlier than the start.
  if (!start_ || now < *start_) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *start_).count());
}

asio::awaitable<Result<Counter::Step>> Counter::read_from(marrowvane_transport::RecvStream& recv) {
  // Before the first byte the wait is a fixed 10 s. Once counting has begun, the wait is the time
  // left until start plus duration, and a run already past its end is Done without reading.
  clock::Duration wait = kFirstByteWait;
  if (start_) {
    auto end = *start_ + duration_;
    auto now = clock::now();
    if (now >= end) co_return Step::Done;
    wait = end - now;
  }
  auto read = async::timeout(wait, recv.read_chunk(65'536));
  auto chunk = co_await std::move(read);
  if (!chunk) {
    // A time-out or read error before any byte fails the run; after the first byte, both only end
    // the count.
    if (!start_) co_return fail("Nothing arrived.");
    co_return Step::Done;
  }
  if (!*chunk) {
    if (!start_) co_return fail(std::move(chunk->error()));
    co_return Step::Done;
  }
  // The end of the stream is Done.
  if (!**chunk) co_return Step::Done;
  auto now = clock::now();
  // The run's clock starts when the first chunk arrives, not when the stream opens.
  if (!start_) start_ = now;
  bytes_ += (***chunk).size();
  // Reaching the byte limit ends the run; that chunk is counted but not sampled.
  if (bytes_ >= limit_) co_return Step::Done;
  uint64_t ms = ms_since_start(now);
  // Keeps samples at least 250 ms apart: chunks at 0, 100 and 260 ms offer samples at 0 and 260. A
  // clock that went back also skips the sample.
  if (!count_.samples().empty() && (now < last_ || now - last_ < std::chrono::milliseconds(250))) co_return Step::GoOn;
  // The shared count keeps the samples; the first chunk always gives one.
  if (!count_.arrived(bytes_, ms)) co_return Step::GoOn;
  last_ = now;
  co_return Step::Sampled;
}

std::vector<UploadCount::Sample> Counter::finish() {
  // Only a started run adds a closing sample, taken at the present time.
  if (start_) (void)count_.finish(bytes_, ms_since_start(clock::now()));
  return count_.samples();
}

asio::awaitable<Status> serve_link_test(marrowvane_transport::SendStream& send, marrowvane_transport::RecvStream& recv,
                                        bool direct) {
  // The request must come as the first frame, within 10 s.
  auto read = async::timeout(kRequestWait, marrowvane_net::read_frame_with_deadline(recv, PROBE_FRAME_LIMIT));
  auto frame = co_await std::move(read);
  if (!frame) co_return fail("no test request");
  if (!*frame) co_return fail(std::move(frame->error()));
  auto probe = Probe::deserialize(std::string_view(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
  if (!probe) co_return fail(std::move(probe.error()));
  if (probe->kind == Probe::Kind::Echo) {
    auto run = echo_run(send, recv);
    co_return co_await std::move(run);
  }
  // The run's time and byte limits follow from the request and from whether the link is direct.
  auto limits = limits_for(*probe, direct);
  if (probe->kind == Probe::Kind::Download) {
    // The download gets its run time plus 10 s. Whatever ends it, a time-out or a failed write,
    // the send half is finished and the run counts as served.
    auto loop = async::timeout(std::chrono::milliseconds(limits.run_ms) + 10s, download_loop(send, limits.max_bytes));
    (void)co_await std::move(loop);
    (void)send.finish();
    co_return Status{};
  }
  auto run = upload_run(send, recv, limits);
  co_return co_await std::move(run);
}

}  // namespace marrowvane_core::probe
