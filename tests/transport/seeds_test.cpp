// Not a test: writes the seeds of the transport_packets fuzz target from a real connection.
// Run it with
//   MARROWVANE_SEED_DIR=fuzz/seeds/transport_packets transport_tests
//     --gtest_also_run_disabled_tests --gtest_filter='QuicSeeds.*'
// The listening side has the fuzz target's identity (a seed of 32 sevens) and ALPN, so the
// captured Initial packets start real handshakes there.
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "tests/transport/helpers.h"

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Carries packets between two endpoints and keeps a copy of each.
class RecordingPipe final : public ExtraTransport {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::pair<char, Bytes>> packets;  // sender ('c' client, 's' server), packet
  };
  RecordingPipe(char who, std::shared_ptr<Shared> shared) : who_(who), shared_(std::move(shared)) {}
  void join(RecordingPipe& other) { peer_ = &other; }
  Status start(Deliver deliver) override {
    std::lock_guard lk(mu_);
    deliver_ = std::move(deliver);
    return {};
  }
  // The endpoint never batches packets to an extra transport's address.
  void send(std::string_view, std::span<const uint8_t> packet, std::optional<size_t>) override {
    {
      std::lock_guard lk(shared_->mu);
      shared_->packets.emplace_back(who_, Bytes(packet.begin(), packet.end()));
    }
    peer_->arrive(packet);
  }
  void stop() override {
    std::lock_guard lk(mu_);
    deliver_ = nullptr;
  }

 private:
  void arrive(std::span<const uint8_t> packet) {
    std::lock_guard lk(mu_);
    if (deliver_) deliver_(std::string(1, who_ == 'c' ? 's' : 'c'), packet);
  }
  char who_;
  std::shared_ptr<Shared> shared_;
  RecordingPipe* peer_ = nullptr;
  std::mutex mu_;
  Deliver deliver_;
};

TEST(QuicSeeds, DISABLED_CaptureLoopbackPackets) {
  const char* dir = std::getenv("MARROWVANE_SEED_DIR");
  ASSERT_TRUE(dir) << "set MARROWVANE_SEED_DIR";
  auto shared = std::make_shared<RecordingPipe::Shared>();
  auto client_pipe = std::make_shared<RecordingPipe>('c', shared);
  auto server_pipe = std::make_shared<RecordingPipe>('s', shared);
  client_pipe->join(*server_pipe);
  server_pipe->join(*client_pipe);
  QuicConfig sc;
  sc.secret_key.assign(32, 7);
  sc.alpns = {"marrowvane/4", "marrowvane/3"};
  sc.bind.reset();
  sc.extra = server_pipe;
  QuicConfig cc;
  cc.secret_key = new_seed();
  cc.alpns = {"marrowvane/4"};
  cc.bind.reset();
  cc.extra = client_pipe;
  auto server = bind_quic(sc).value();
  auto client = bind_quic(cc).value();
  PeerAddr to;
  to.key = server->own_key();
  to.extra.push_back("s");
  run([&]() -> asio::awaitable<void> {
    auto acc = [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto inc = co_await server->accept();
      if (!inc) co_return marrowvane_core::fail("no arrival");
      auto op = (*inc)->complete();
      co_return co_await std::move(op);
    };
    auto dial = client->connect(to, "marrowvane/4");
    auto [ra, rb] = co_await (std::move(dial) && acc());
    CO_ASSERT_OK(ra);
    CO_ASSERT_OK(rb);
    auto bi = co_await (*ra)->open_bi();
    CO_ASSERT_OK(bi);
    CO_ASSERT_OK(co_await bi->send->write_all(pattern(3000)));
    bi->send->finish();
    CO_ASSERT_OK((*ra)->send_datagram(bytes_of("datagram")));
    auto in = co_await (*rb)->accept_bi();
    CO_ASSERT_OK(in);
    CO_ASSERT_OK(co_await in->recv->read_exact(3000));
    (*ra)->close(3, "done");
    co_await sleep_for(100ms);
  }());
  std::lock_guard lk(shared->mu);
  int n = 0;
  for (auto& [who, packet] : shared->packets) {
    if (who != 'c' || n >= 12) continue;  // what a client sends is what the target's endpoint takes
    // The target reads its first byte as the sender's name: 'a' + 0.
    std::ofstream out(std::string(dir) + "/client-" + std::to_string(n++), std::ios::binary);
    out.put(0);
    out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
  }
  EXPECT_GT(n, 3);
}

}  // namespace
}  // namespace marrowvane_transport::testing
