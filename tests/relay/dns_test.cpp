// Address records published at a relay and asked back over its DNS: only a key's own record is
// held, `dig`-style TXT queries get it, and a source that asks too fast is cut off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "relay/server.h"
#include "transport/relay/dns.h"
#include "transport/relay/home.h"
#include "transport/relay/lookup.h"
#include "transport/relay/link.h"
#include "transport/relay/record.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::relay;
using marrowvane_relay::RelayServer;
using marrowvane_relay::ServerOptions;

// Starts a relay with DNS on a free port and a rate limit, and opens a UDP socket aimed at that
// DNS port on loopback.
class RelayDnsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.stun_port.reset();
    o.dns_port = 0;
    // The zone is given in mixed case with a trailing dot while the queries use
    // "relay.example.com", so the answers expected below rely on the server matching the two forms
    // as the same name.
    o.zone = "Relay.Example.com.";
    // With this limit the flood test expects at most 12 of 40 queries to be answered.
    o.dns_rate = 5;
    server_ = RelayServer::start(o).value();
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(server_->dns_port());
  }
  void TearDown() override { ::close(fd_); }

  // Sends one datagram and waits up to 300 ms for one reply, returning nullopt on a timeout.
  std::optional<std::vector<uint8_t>> ask(const std::vector<uint8_t>& query) {
    ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) return std::nullopt;
    std::vector<uint8_t> answer(2048);
    auto n = ::recv(fd_, answer.data(), answer.size(), 0);
    // A failed recv returns -1, which is clamped so the caller gets an empty answer instead of
    // nullopt.
    answer.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return answer;
  }

  std::unique_ptr<RelayServer> server_;
  int fd_ = -1;
  sockaddr_in to_{};
};

TEST_F(RelayDnsServer, PublishedRecordsAreAnsweredAndOthersRefused) {
  std::vector<uint8_t> seed(32, 1);
  auto link = RelayLink::open(fmt::format("http://127.0.0.1:{}", server_->port()), seed).value();
  // The welcome frame tells a client which port the relay's DNS listens on.
  EXPECT_EQ(link->welcome().dns_port, server_->dns_port());
  AddressRecord record;
  record.key = prove(seed, Challenge{}, {}).value().key;
  record.relay = fmt::format("http://127.0.0.1:{}", server_->port());
  record.addresses = {SocketAddr::parse("198.51.100.4:4000").value()};
  // A fixed time lets the record read back over DNS compare equal to this one.
  record.time = 1'765'000'000;
  // The record is signed with the seed whose key it carries, so this one is accepted.
  auto text = make_record(record, seed).value();
  // A record signed by another key is refused, whoever sends it.
  AddressRecord other = record;
  other.key = prove(std::vector<uint8_t>(32, 2), Challenge{}, {}).value().key;
  // This record is validly signed, but by a key other than the one the link was opened with.
  auto forged = make_record(other, std::vector<uint8_t>(32, 2)).value();
  ASSERT_TRUE(link->send(PublishFrame{std::vector<uint8_t>(forged.begin(), forged.end())}));
  ASSERT_TRUE(link->send(PublishFrame{std::vector<uint8_t>(text.begin(), text.end())}));
  // The ping goes after both publishes; the counts are read only once its pong arrives.
  ASSERT_TRUE(link->send(PingFrame{1}));
  // Frames other than the pong are skipped; a null frame fails the test.
  for (;;) {
    auto f = link->read().value();
    ASSERT_TRUE(f);
    if (std::holds_alternative<PongFrame>(*f)) break;
  }
  // Exactly one record is stored and one is refused.
  EXPECT_EQ(server_->metrics().records, 1u);
  EXPECT_EQ(server_->metrics().records_refused, 1u);

  // The query id, here 42, must match the one read_txt_answer expects.
  auto answer = ask(txt_query(42, record_name(record.key, "relay.example.com")));
  ASSERT_TRUE(answer);
  auto got = read_txt_answer(*answer, 42);
  ASSERT_TRUE(got);
  EXPECT_EQ(read_record(*got, record.key).value(), record);
  auto foreign = ask(txt_query(43, "example.org")).value();
  // The low four bits of the fourth header byte hold the DNS response code; 5 is REFUSED, for a
  // name outside the zone.
  EXPECT_EQ(foreign[3] & 0x0f, 5);
  auto unknown = ask(txt_query(44, record_name(other.key, "relay.example.com"))).value();
  // 3 is NXDOMAIN: the name is in the zone, but the refused record for that key was never stored.
  EXPECT_EQ(unknown[3] & 0x0f, 3);
}

TEST_F(RelayDnsServer, ASourceThatAsksTooFastIsCutOff) {
  auto query = txt_query(1, "example.org");
  // Forty identical queries are sent at once from one source, without reading any replies.
  for (int i = 0; i < 40; ++i)
    ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  // Waits up to about two seconds until every query has been counted as either answered or
  // limited.
  for (int i = 0; i < 100 && server_->metrics().dns_answers + server_->metrics().dns_limited < 40; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto m = server_->metrics();
  // The two bounds add up to 40, leaving a little slack over the configured rate of 5.
  EXPECT_LE(m.dns_answers, 12u);
  EXPECT_GE(m.dns_limited, 28u);
}

}  // namespace

namespace {

// Here the client publishes its own record, and a lookup by key over the relay's DNS finds it.
TEST_F(RelayDnsServer, AHomeRelayClientPublishesAndOthersFindItByKey) {
  auto url = fmt::format("http://127.0.0.1:{}", server_->port());
  HomeOptions o;
  o.relays = {url};
  o.secret_key.assign(32, 7);
  o.addresses = [] {
    return std::vector<SocketAddr>{SocketAddr::parse("198.51.100.9:5000").value(),
                                   SocketAddr::parse("192.168.1.9:5000").value()};
  };
  marrowvane_core::async::Watch<HomeRelays> state;
  HomeRelayClient client(o, state, {});
  auto key = prove(o.secret_key, Challenge{}, {}).value().key;
  auto dns = SocketAddr::loopback_v4(server_->dns_port());
  std::optional<AddressRecord> found;
  // Up to 100 lookups, each waiting 200 ms and spaced 20 ms apart, to cover the client's
  // connect-and-publish delay.
  for (int i = 0; i < 100 && !found; ++i) {
    found = lookup_record(dns, "relay.example.com", key, std::chrono::milliseconds(200));
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->relay, url);
  // The LAN address never left this computer.
  EXPECT_EQ(found->addresses, std::vector<SocketAddr>{SocketAddr::parse("198.51.100.9:5000").value()});
  auto stranger = prove(std::vector<uint8_t>(32, 8), Challenge{}, {}).value().key;
  // A key that published nothing yields no record within 300 ms.
  EXPECT_FALSE(lookup_record(dns, "relay.example.com", stranger, std::chrono::milliseconds(300)));
}

}  // namespace
