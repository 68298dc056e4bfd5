// Feeds arbitrary datagrams to a listening QUIC endpoint, as if they came over the wire: the
// endpoint must drop what it cannot read and never crash or hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transport/quic.h"

namespace {

using namespace marrowvane_transport;

// The endpoint needs somewhere to send its answers; they go nowhere.
class Nowhere final : public ExtraTransport {
 public:
  Status start(Deliver) override { return {}; }
  void send(std::string_view, std::span<const uint8_t>, std::optional<size_t>) override {}
  void stop() override {}
};

Endpoint& endpoint() {
  static std::shared_ptr<Endpoint> ep = [] {
    QuicConfig cfg;
    cfg.secret_key.assign(32, 7);
    cfg.alpns = {"marrowvane/4", "marrowvane/3"};
    cfg.bind.reset();
    cfg.extra = std::make_shared<Nowhere>();
    return bind_quic(std::move(cfg)).value();
  }();
  return *ep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& ep = endpoint();
  // The first byte picks one of a few senders, so packets of one run meet each other's state.
  RemoteAddr from{RemoteAddr::Kind::Extra, {}, size ? std::string(1, static_cast<char>('a' + data[0] % 4)) : "a"};
  if (size) {
    ++data;
    --size;
  }
  inject_packet(ep, from, std::span<const uint8_t>(data, size));
  drain(ep);
  return 0;
}
