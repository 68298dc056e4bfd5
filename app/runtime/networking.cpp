#include "app/runtime/networking.h"

#include "core/async/time.h"
#include "net/connect.h"
#include "net/rules.h"
#include "transport/quic.h"

namespace marrowvane::runtime {

namespace {

namespace async = mc::async;
namespace net = mc::net;
namespace transport = marrowvane_transport;

constexpr auto kDialEvery = std::chrono::seconds(3);

// The endpoint task until the full one (relays, discovery, cables) takes its place: binds UDP on
// every interface with this computer's key, accepts arrivals, and dials whom it should every few
// seconds until the runtime takes no more network events.
async::Task<void> endpoint_task(net::NetConfig kit, std::shared_ptr<net::Net> net) {
  auto config = std::make_shared<const net::NetConfig>(std::move(kit));
  transport::QuicConfig quic;
  auto secret = config->secret_key.secret_key();
  quic.secret_key.assign(secret.begin(), secret.end());
  quic.alpns = net::alpns();
  quic.bind = transport::SocketAddr::v4_addr({0, 0, 0, 0}, 0);
  auto bound = transport::bind_quic(std::move(quic));
  if (!bound) {
    auto text = fmt::format("cannot start networking: {:#}", bound.error());
    mc::log::error(kTarget, "{}", text);
    net->emit(net::NetEvent::NetworkFailed{text});
    co_return;
  }
  std::shared_ptr<transport::Endpoint> endpoint = std::move(*bound);
  const auto addresses = endpoint->local_addresses();
  const uint16_t port = addresses.empty() ? 0 : addresses.front().port;
  mc::log::info(kTarget, "endpoint {} listening on udp/{}", mc::identity::short_(net->id()), port);
  net->emit(net::NetEvent::Listening{net->id(), port});

  const auto ex = co_await asio::this_coro::executor;
  net::start_networking(ex, endpoint, net, config);
  const auto dial = net::dial_starter(ex, endpoint, config, net);
  for (;;) {
    net::dial_round(*config, net, dial);
    auto pause = async::sleep_for(kDialEvery);
    if (!co_await std::move(pause)) break;
  }
  auto closing = endpoint->close();
  co_await std::move(closing);
}

}  // namespace

std::vector<async::TaskHandle> start_networking(SharedState& s, const async::Executor& ex, StartKit kit) {
  if (!s.net || !kit.networking) return {};
  return {async::spawn(ex, endpoint_task(std::move(kit.config), s.net))};
}

async::Task<std::optional<mc::probe::LinkTest>> run_link_test(SharedState&, const std::string&,
                                                              std::function<void(mc::probe::LinkTest)>) {
  // The asking side of a link test comes with the full endpoint; until then none runs.
  co_return std::nullopt;
}

}  // namespace marrowvane::runtime
