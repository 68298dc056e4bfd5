#include "core/cable/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/sync.h"
#include "core/identity.h"
#include "core/log.h"
#include "support/async_run.h"

namespace marrowvane_core::cable {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::ManualTime;
using marrowvane_test::start;

Key key_of(uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

Key real_key() {
  auto id = identity::Identity::generate();
  Key k;
  std::copy(id.public_key().begin(), id.public_key().end(), k.begin());
  return k;
}

Frame hello_frame(uint16_t version, const Key& id) { return Hello{version, id}.encode(); }

TEST(CableHello, DecodesOnlyThirtyEightBytesWithTheMagic) {
  auto good = hello_frame(4, key_of(7));
  ASSERT_EQ(good.size(), 38u);
  EXPECT_EQ(std::string(good.begin(), good.begin() + 6), std::string("MVCB\0\4", 6));
  auto decoded = Hello::decode(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (Hello{4, key_of(7)}));
  // Neither version nor id is judged here.
  EXPECT_EQ(Hello::decode(hello_frame(0xfffe, key_of(0)))->version, 0xfffe);

  struct Case {
    Frame bytes;
    std::string text;
  };
  Frame short_one(good.begin(), good.end() - 1), long_one = good, wrong_magic = good;
  long_one.push_back(0);
  wrong_magic[3] = 'X';
  for (auto& c : {Case{short_one, "a hello is 38 bytes"}, Case{long_one, "a hello is 38 bytes"},
                  Case{{}, "a hello is 38 bytes"}, Case{wrong_magic, "not a Marrowvane cable"}}) {
    auto r = Hello::decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  }
}

// A cable over a descriptor: a write larger than the kernel holds waits for the reader, and once
// the far end is gone a write fails instead of raising SIGPIPE, which would end the program.
TEST(CableFdStream, WritesWaitForRoomAndFailOnceTheFarEndIsGone) {
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket pair" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC), 0);
    const int ours = socket ? fds[0] : fds[1], theirs = socket ? fds[1] : fds[0];
    asio::io_context ctx;
    auto stream = fd_stream(ours, ctx.get_executor()).value();

    std::vector<uint8_t> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> got;
    std::thread reader([&] {
      uint8_t buf[65536];
      while (got.size() < data.size()) {
        ssize_t n = ::read(theirs, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
      ::close(theirs);
    });
    // Named: the coroutine reads its captures from the lambda after the first suspension.
    auto write_all = [&]() -> async::Task<Result<size_t>> {
      size_t done = 0;
      while (done < data.size()) {
        auto n = co_await stream->write_some(std::span(data).subspan(done));
        if (!n) co_return n;
        done += *n;
      }
      co_return done;
    };
    auto sent = start(ctx, write_all());
    ctx.run();
    reader.join();
    ASSERT_TRUE(sent.done());
    ASSERT_TRUE(sent.get()) << sent.get().error().chain();
    EXPECT_TRUE(got == data);

    auto after = start(ctx, stream->write_some(std::span(data).first(10)));
    ctx.run();
    ASSERT_TRUE(after.done());
    ASSERT_FALSE(after.get());
    EXPECT_NE(after.get().error().chain().find("pipe"), std::string::npos) << after.get().error().chain();
  }
}

class CableFramesTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualTime time;
};

TEST_F(CableFramesTest, FramesRoundTripAndEndsAreTold) {
  auto [near, far] = byte_pipe(7);  // a small pipe: reads and writes come in pieces
  Frame big(65535, 0x5a);
  auto writes = start(ctx, [](ByteStream& s, Frame big) -> async::Task<Status> {
    for (auto body : {Frame{1, 2, 3}, Frame{}, big}) {
      auto w = co_await write_frame(s, body);
      if (!w) co_return w;
    }
    co_return Status{};
  }(*near, big));
  for (auto want : {Frame{1, 2, 3}, Frame{}, big}) {
    auto r = start(ctx, read_frame(*far));
    ASSERT_TRUE(r.done());
    ASSERT_TRUE(r.get() && *r.get());
    EXPECT_EQ(**r.get(), want);
  }
  ASSERT_TRUE(writes.done());
  EXPECT_TRUE(writes.get());

  // Too long: nothing written at all.
  auto too_long = start(ctx, write_frame(*near, Frame(65536)));
  ASSERT_TRUE(too_long.done());
  ASSERT_FALSE(too_long.get());
  EXPECT_EQ(too_long.get().error().message(), "a frame is at most 65535 bytes");
  EXPECT_EQ(too_long.get().error().kind(), ErrorKind::InvalidInput);

  // One byte of a length, then the end: the end comes inside a frame.
  auto half = start(ctx, [](ByteStream& s) -> async::Task<Result<size_t>> {
    uint8_t b = 0;
    co_return co_await s.write_some(std::span(&b, 1));
  }(*near));
  near.reset();
  auto cut = start(ctx, read_frame(*far));
  ASSERT_TRUE(cut.done());
  ASSERT_FALSE(cut.get());
  EXPECT_EQ(cut.get().error().kind(), ErrorKind::UnexpectedEof);
  // After that, a clean end: no frame.
  auto end = start(ctx, read_frame(*far));
  ASSERT_TRUE(end.done());
  ASSERT_TRUE(end.get());
  EXPECT_FALSE(*end.get());
}

// A stream that takes nothing.
class Stuck final : public ByteStream {
 public:
  async::Task<Result<size_t>> read_some(std::span<uint8_t>) override { co_return size_t{0}; }
  async::Task<Result<size_t>> write_some(std::span<const uint8_t>) override { co_return size_t{0}; }
};

TEST_F(CableFramesTest, AStreamThatTakesNothingFailsTheWrite) {
  Stuck stuck;
  auto w = start(ctx, write_frame(stuck, Frame{1}));
  ASSERT_TRUE(w.done());
  ASSERT_FALSE(w.get());
  EXPECT_EQ(w.get().error().kind(), ErrorKind::WriteZero);
}

// A stream that keeps each write whole and never has anything to read.
class Writes final : public ByteStream {
 public:
  async::Task<Result<size_t>> read_some(std::span<uint8_t>) override {
    async::Notify never;
    auto parked = never.notified();
    co_await std::move(parked);
    co_return size_t{0};
  }
  async::Task<Result<size_t>> write_some(std::span<const uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  std::vector<Frame> writes;
};

// Frames that wait in the queue together go out in one write (one USB transfer), with the bytes
// they would have had one by one; a frame too long for the link ends it after those before it.
TEST_F(CableFramesTest, FramesQueuedTogetherGoOutInOneWrite) {
  Cables cables(key_of(1));
  Writes stream;
  auto [tx, rx] = async::channel<Frame>(kOutgoingRoom);
  const std::vector<Frame> queued = {Frame(1200, 1), Frame(1200, 2), Frame(600, 3)};
  for (const auto& f : queued) ASSERT_FALSE(tx.try_send(f));
  auto session = start(ctx, run_cable_session(cables, stream, 1, std::move(rx), tx));
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(stream.writes.empty());
  Frame expected;
  for (const auto& f : queued) {
    expected.push_back(static_cast<uint8_t>(f.size() >> 8));
    expected.push_back(static_cast<uint8_t>(f.size() & 0xff));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  ASSERT_GE(stream.writes[0].size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.writes[0].begin()));

  ASSERT_FALSE(tx.try_send(Frame{7}));
  ASSERT_FALSE(tx.try_send(Frame(kMaxFrame + 1)));
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(stream.writes.back(), (Frame{0, 1, 7}));
  ASSERT_TRUE(session.done());
  ASSERT_FALSE(session.get());
  EXPECT_EQ(session.get().error().message(), "a frame is at most 65535 bytes");
}

// One cable task on this computer; the test plays the far end of its pipe.
class CableLinkTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualTime time;
  log::Capture logs;
  Key own = key_of(1);
  Key phone = real_key();
  Cables cables{own};
  std::unique_ptr<ByteStream> far;
  bool ended = false;

  void SetUp() override {
    auto [near, far_end] = byte_pipe();
    far = std::move(far_end);
    uint32_t number = cables.take_number();
    ASSERT_EQ(number, 1u);
    asio::co_spawn(ctx, pump_cable(cables, std::move(near), number), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    poll();
  }
  void TearDown() override {
    far.reset();
    poll();
    EXPECT_TRUE(ended);
  }
  void poll() {
    ctx.restart();
    ctx.poll();
  }
  void send(const Frame& body) {
    auto w = start(ctx, write_frame(*far, body));
    ASSERT_TRUE(w.done() && w.get());
    poll();
  }
  // Every frame the cable sent so far.
  std::vector<Frame> sent() {
    std::vector<Frame> out;
    for (;;) {
      auto r = start(ctx, async::timeout(1ms, read_frame(*far)));
      if (!r.done()) {
        time.advance(ctx, 1ms);
        return out;
      }
      if (!r.get() || !*r.get() || !**r.get()) return out;
      out.push_back(***r.get());
    }
  }
  uint64_t changes() const { return cables.changes().get().count; }
  size_t count_logs(std::string_view text) const {
    size_t n = 0;
    for (auto& r : logs.records())
      if (r.message == text) ++n;
    return n;
  }
};

TEST_F(CableLinkTest, AHelloRegistersTheCableAndDatagramsReachTheEndpoint) {
  auto endpoint = cables.bind();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(sent(), std::vector<Frame>{hello_frame(4, own)});
  EXPECT_FALSE(cables.addr_of(phone));
  EXPECT_EQ(changes(), 0u);

  send(hello_frame(4, phone));
  EXPECT_EQ(cables.addr_of(phone), std::optional<std::string>("4d434c45/00000001"));
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(count_logs("cable 1 is up, to " + std::string(identity::short_(identity::to_hex(phone)))), 1u);
  // The extra hello after the far end's, for a far end that started late.
  EXPECT_EQ(sent(), std::vector<Frame>{hello_frame(4, own)});

  // Datagrams, an empty one too, and frames that only look like hellos, all reach the endpoint.
  Frame wrong_version = hello_frame(5, phone), own_key = hello_frame(4, own), short_hello = hello_frame(4, phone);
  short_hello.pop_back();
  std::vector<Frame> datagrams = {Frame{1, 2, 3}, Frame{}, wrong_version, own_key, short_hello};
  for (auto& d : datagrams) send(d);
  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(1500));
  std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<Received> sources(8);
  auto got = start(ctx, endpoint->recv(buffers, sources));
  ASSERT_TRUE(got.done() && got.get());
  ASSERT_EQ(*got.get(), datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_EQ(Frame(storage[i].begin(), storage[i].begin() + sources[i].length), datagrams[i]);
    EXPECT_EQ(sources[i].from, "4d434c45/00000001");
  }

  // The endpoint's datagrams go out on the cable.
  ASSERT_TRUE(cables.sender().send("4d434c45/00000001", Frame{9, 9}));
  poll();
  EXPECT_EQ(sent(), (std::vector<Frame>{Frame{9, 9}}));

  // The far end goes: the cable is closed and forgotten; up and down moved the counter twice.
  far.reset();
  poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(count_logs("cable 1 closed"), 1u);
  EXPECT_FALSE(cables.addr_of(phone));
  EXPECT_EQ(changes(), 2u);
  auto after = cables.sender().send("4d434c45/00000001", Frame{1});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "that cable is not plugged in");
}

// Frames are cut out of whatever pieces the stream gives: many whole ones in one read, one
// split across reads. What follows the hello in its read is carried, what precedes it is not.
TEST_F(CableLinkTest, FramesAreCutOutOfReadsOfAnySize) {
  auto endpoint = cables.bind();
  ASSERT_TRUE(endpoint);
  auto framed = [](std::initializer_list<Frame> bodies) {
    Frame out;
    for (const auto& b : bodies) {
      out.push_back(static_cast<uint8_t>(b.size() >> 8));
      out.push_back(static_cast<uint8_t>(b.size() & 0xff));
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  auto write_raw = [&](Frame bytes) {
    auto w = start(ctx, [](ByteStream& s, Frame bytes) -> async::Task<bool> {
      for (size_t at = 0; at < bytes.size();) {
        auto took = co_await s.write_some(std::span(bytes).subspan(at));
        if (!took || *took == 0) co_return false;
        at += *took;
      }
      co_return true;
    }(*far, std::move(bytes)));
    ASSERT_TRUE(w.done() && w.get());
    poll();
  };
  const Frame early{7, 7}, first{1, 2, 3}, empty{}, split(1000, 0x42);
  Frame bytes = framed({early, hello_frame(4, phone), first, empty, split});
  const Frame rest(bytes.end() - 300, bytes.end());
  bytes.resize(bytes.size() - 300);
  write_raw(bytes);
  EXPECT_EQ(cables.addr_of(phone), std::optional<std::string>("4d434c45/00000001"));

  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(1500));
  std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<Received> sources(4);
  auto received = [&] {
    std::vector<Frame> out;
    auto got = start(ctx, async::timeout(1ms, endpoint->recv(buffers, sources)));
    if (!got.done()) {
      time.advance(ctx, 1ms);
      return out;
    }
    if (!got.get() || !*got.get()) return out;
    for (size_t i = 0; i < **got.get(); ++i)
      out.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<ptrdiff_t>(sources[i].length));
    return out;
  };
  EXPECT_EQ(received(), (std::vector<Frame>{first, empty}));

  // The split frame's rest, then a frame whose body the stream ends inside.
  Frame tail = rest;
  tail.insert(tail.end(), {0, 10, 1, 2});
  write_raw(tail);
  EXPECT_EQ(received(), (std::vector<Frame>{split}));
  far.reset();
  poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(count_logs("cable 1: unexpected end of file"), 1u);
  EXPECT_FALSE(cables.addr_of(phone));
}

TEST_F(CableLinkTest, RepeatedHellosMoveThePeerAndAnswerARestart) {
  send(hello_frame(4, phone));
  (void)sent();
  // A key that names no computer still routes; its log line names nobody.
  auto other = key_of(3);
  // One second later: only the mapping moves.
  time.advance(ctx, 1s);
  send(hello_frame(4, other));
  EXPECT_FALSE(cables.addr_of(phone));
  EXPECT_EQ(cables.addr_of(other), std::optional<std::string>("4d434c45/00000001"));
  EXPECT_EQ(changes(), 2u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(count_logs("cable 1: the far end started again"), 0u);
  // Two seconds after the hello time: the far end started again and gets a hello.
  time.advance(ctx, 1s);
  send(hello_frame(4, other));
  EXPECT_EQ(sent(), std::vector<Frame>{hello_frame(4, own)});
  EXPECT_EQ(count_logs("cable 1: the far end started again"), 1u);
  EXPECT_EQ(changes(), 3u);
}

TEST_F(CableLinkTest, ABadHelloFailsTheLinkWithoutRegistering) {
  // Three far ends in turn on fresh cables: another version either way, and this computer itself.
  struct Case {
    Frame hello;
    std::string line;
  };
  for (auto& c : {Case{hello_frame(3, phone), "cable {}: the far end speaks version 3"},
                  Case{hello_frame(5, phone), "cable {}: the far end speaks version 5"},
                  Case{hello_frame(4, own), "cable {}: the far end is this computer"}}) {
    auto [near, far_end] = byte_pipe();
    uint32_t number = cables.take_number();
    bool done = false;
    asio::co_spawn(ctx, pump_cable(cables, std::move(near), number), [&](std::exception_ptr) { done = true; });
    auto before = changes();
    auto w = start(ctx, write_frame(*far_end, c.hello));
    poll();
    EXPECT_TRUE(done);
    EXPECT_EQ(count_logs(fmt::format(fmt::runtime(c.line), number)), 1u) << c.line;
    EXPECT_EQ(changes(), before + 1) << "only the unregistration moves the counter";
    EXPECT_FALSE(cables.addr_of(phone));
  }
}

TEST_F(CableLinkTest, ASilentFarEndIsWaitedForAndTalkOfOtherThingsEndsIt) {
  // Hellos are offered every 4 seconds while the queue is empty.
  time.advance(ctx, 4s);
  time.advance(ctx, 4s);
  EXPECT_EQ(sent().size(), 3u);
  time.advance(ctx, 52s);
  EXPECT_EQ(count_logs("cable 1: nothing at the far end has said hello yet; still waiting"), 1u);
  time.advance(ctx, 60s);
  EXPECT_EQ(count_logs("cable 1: nothing at the far end has said hello yet; still waiting"), 1u);
  EXPECT_FALSE(ended);
  // Something that is no hello: 60 seconds after the last re-arming the link gives up.
  send(Frame{1, 2, 3});
  time.advance(ctx, 59s);
  EXPECT_FALSE(ended);
  time.advance(ctx, 1s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(count_logs("cable 1: no hello, and something else on it"), 1u);
  EXPECT_EQ(changes(), 1u);
}

TEST_F(CableLinkTest, AnEndBeforeTheHelloIsAFailure) {
  far.reset();
  poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(count_logs("cable 1: closed before its hello"), 1u);
  EXPECT_EQ(changes(), 1u);
}

TEST(CableTable, BindsOnceAndHandsOverWhatFits) {
  asio::io_context ctx;
  Cables cables(key_of(1));
  auto first = cables.bind();
  ASSERT_TRUE(first);
  auto second = cables.bind();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "these cables are already bound to an endpoint");

  // No buffers: nothing taken.
  auto queue = cables.receive_queue();
  ASSERT_FALSE(queue.try_send({4, Frame(10, 1)}));
  ASSERT_FALSE(queue.try_send({4, Frame(2000, 2)}));
  ASSERT_FALSE(queue.try_send({5, Frame(20, 3)}));
  auto none = start(ctx, first->recv({}, {}));
  ASSERT_TRUE(none.done() && none.get());
  EXPECT_EQ(*none.get(), 0u);

  std::vector<std::vector<uint8_t>> storage(2, std::vector<uint8_t>(1500));
  std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<Received> sources(2);
  auto got = start(ctx, first->recv(buffers, sources));
  ASSERT_TRUE(got.done() && got.get());
  ASSERT_EQ(*got.get(), 1u) << "the 2000-byte frame is dropped";
  EXPECT_EQ(sources[0].length, 10u);
  EXPECT_EQ(sources[0].from, "4d434c45/00000004");
  auto next = start(ctx, first->recv(buffers, sources));
  ASSERT_TRUE(next.done() && next.get());
  ASSERT_EQ(*next.get(), 1u);
  EXPECT_EQ(sources[0].length, 20u);
  EXPECT_EQ(sources[0].from, "4d434c45/00000005");
  // Nothing queued: the receive waits.
  auto waiting = start(ctx, first->recv(buffers, sources));
  EXPECT_FALSE(waiting.done());
  ASSERT_FALSE(queue.try_send({6, Frame(1, 1)}));
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(waiting.done() && waiting.get());
  EXPECT_EQ(*waiting.get(), 1u);
}

TEST(CableTable, SendingCutsSegmentsAndNamesWhatIsWrong) {
  Cables cables(key_of(1));
  auto [tx, rx] = async::channel<Frame>(kOutgoingRoom);
  cables.register_cable(7, tx, key_of(2));
  auto sender = cables.sender();
  EXPECT_TRUE(CableSender::owns("4d434c45/00000007"));
  EXPECT_FALSE(CableSender::owns("memory:a"));

  ASSERT_TRUE(sender.send("4d434c45/00000007", Frame(3000, 1), 1200));
  for (size_t want : {1200u, 1200u, 600u}) EXPECT_EQ(rx.try_recv()->size(), want);
  EXPECT_FALSE(rx.try_recv());
  ASSERT_TRUE(sender.send("4d434c45/00000007", Frame(5, 1), 0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv()->size(), 1u) << "a segment size of 0 counts as 1";
  ASSERT_TRUE(sender.send("4d434c45/00000007", Frame{}));
  EXPECT_FALSE(rx.try_recv()) << "empty contents send nothing";

  struct Case {
    std::string address;
    std::string text;
    ErrorKind kind;
  };
  for (auto& c : {Case{"4d434c45/0000000700", "not a cable's address", ErrorKind::InvalidInput},
                  Case{"4d434c46/00000007", "not a cable's address", ErrorKind::InvalidInput},
                  Case{"memory:a", "not a cable's address", ErrorKind::InvalidInput},
                  Case{"4d434c45/00000008", "that cable is not plugged in", ErrorKind::NotConnected}}) {
    auto r = sender.send(c.address, Frame{1});
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.text) << c.address;
    EXPECT_EQ(r.error().kind(), c.kind) << c.address;
  }

  // The link ended but has not unregistered yet.
  { auto gone = std::move(rx); }
  auto pulled = sender.send("4d434c45/00000007", Frame(10, 1), 4);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(), "that cable was pulled out");
  EXPECT_EQ(pulled.error().kind(), ErrorKind::NotConnected);

  // A full queue drops the segment without a word.
  auto [full_tx, full_rx] = async::channel<Frame>(1);
  cables.register_cable(9, full_tx, key_of(3));
  EXPECT_TRUE(sender.send("4d434c45/00000009", Frame(4, 1), 2));
  EXPECT_EQ(full_rx.try_recv()->size(), 2u);
  EXPECT_FALSE(full_rx.try_recv());
}

TEST(CableTable, EndingTheStateTellsTheWatchers) {
  auto watch = [] {
    Cables cables(key_of(1));
    cables.advance();
    return cables.changes();
  }();
  EXPECT_EQ(watch.get(), (Changes{1, true}));
}

}  // namespace
}  // namespace marrowvane_core::cable
