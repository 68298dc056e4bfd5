// Hole-punching probes share the QUIC socket with QUIC and STUN: each is told apart by its
// first byte, and a probe reads back exactly as written.
#include <gtest/gtest.h>

#include "transport/nat/probe.h"
#include "transport/relay/stun.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::nat;

TEST(HolePunchProbe, ReadsBackAndIsToldApartFromQuicAndStun) {
  Probe ask;
  for (size_t i = 0; i < ask.nonce.size(); ++i) ask.nonce[i] = static_cast<uint8_t>(i + 1);
  ask.key.fill(0xab);
  Probe answer = ask;
  answer.answer = true;
  for (const auto& p : {ask, answer}) {
    auto bytes = write_probe(p);
    EXPECT_EQ(bytes.size(), kProbeBytes);
    EXPECT_FALSE(is_quic_datagram(bytes));
    EXPECT_EQ(read_probe(bytes), p);
  }
  auto bytes = write_probe(ask);
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
  };
  auto with_first = [&](uint8_t b) {
    auto d = bytes;
    d[0] = b;
    return d;
  };
  const std::vector<Case> refused = {
      {"a byte short", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)},
      {"a byte long", [&] { auto d = bytes; d.push_back(0); return d; }()},
      {"empty", {}},
      {"a QUIC long header", with_first(0xc0)},
      {"a QUIC short header", with_first(0x40)},
      {"STUN", with_first(0x00)},
      {"another type", with_first(0x2e)},
  };
  for (const auto& c : refused) EXPECT_EQ(read_probe(c.datagram), std::nullopt) << c.what;
  EXPECT_TRUE(is_quic_datagram(with_first(0x40)));
  EXPECT_TRUE(is_quic_datagram(with_first(0xc3)));
  // A STUN request, as the socket also sends and receives them, is neither QUIC nor a probe.
  auto stun = relay::stun_binding_request(relay::TransactionId{});
  EXPECT_FALSE(is_quic_datagram(stun));
  EXPECT_EQ(read_probe(stun), std::nullopt);
}

}  // namespace
