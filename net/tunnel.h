// Tunnels through a peer: the opening side asks a peer to open a TCP connection and relays the
// bytes; the serving side weighs the request against what this computer lends, reaches the
// target and relays until either side ends or the lending is withdrawn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/net.h"
#include "core/protocol/tunnel.h"
#include "net/net.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Bytes;

using protocol::TunnelFailure;
using protocol::TunnelRequest;

// What the serving side does with a request.
struct TunnelDecision {
  enum class Kind { Local, Remote, Refused } kind = Kind::Refused;
  std::string host;
  uint16_t port = 0;
  TunnelFailure failure = TunnelFailure::Other;
  std::string reason;
};

// The pure decision: a port of this computer, another host, or a refusal for the peer's user.
// A loopback or unspecified address literal counts as this computer, like "localhost".
TunnelDecision weigh(const TunnelRequest& request, bool shares_internet, const std::set<uint16_t>& open_ports,
                     const std::string& name);
// Whether a tunnel must not lead to this address: special ranges and this computer's own.
bool refused_here(const IpAddr& ip, const std::vector<IpAddr>& own);
// IPv4 and IPv6 addresses alternating, each family in its own order, the first one's first.
std::vector<SocketAddr> taking_turns(const std::vector<SocketAddr>& addrs);
// Whether a connected TCP socket's two ends share one IP address.
bool loops_back(int fd);
// Every address of every network interface of this computer (IPv4-mapped ones as IPv4).
Result<std::vector<IpAddr>> read_own_addresses();

// A connected TCP stream to a tunnel's target.
class TcpStream;
using TcpPtr = std::shared_ptr<TcpStream>;

struct ReachFailure {
  TunnelFailure failure = TunnelFailure::Other;
  std::string text;
};
using Reached = std::variant<TcpPtr, ReachFailure>;

// What reaching a host asks of the system, replaceable in tests.
struct ReachHooks {
  // Resolves a name (never an address literal) on the blocking pool.
  std::function<asio::awaitable<Result<std::vector<SocketAddr>>>(std::string host, uint16_t port)> resolve;
  // This computer's own addresses, read afresh for each request.
  std::function<Result<std::vector<IpAddr>>()> own_addresses;
  // One connection attempt until the deadline.
  std::function<asio::awaitable<Reached>(SocketAddr addr, clock::Instant deadline, std::string label)> attempt;
  // An attempt that gives its outcome at once, or nothing while it would take longer (the
  // attempt is then dropped). Optional: without it every attempt goes through `attempt`.
  std::function<std::optional<Reached>(asio::any_io_executor ex, SocketAddr addr, std::string label)> attempt_now;
};
ReachHooks system_reach();

inline constexpr auto kReachWait = std::chrono::seconds(17);
inline constexpr auto kStagger = std::chrono::milliseconds(250);
// How often a running tunnel checks that its target is still lent.
inline constexpr auto kLendingCheck = std::chrono::seconds(2);

asio::awaitable<Reached> reach_host(std::string host, uint16_t port, const ReachHooks& hooks);
asio::awaitable<Reached> reach_local_port(uint16_t port, std::string name, const ReachHooks& hooks);
// Races attempts at the addresses in order, a new one on each failure or every 250 ms; gives
// the stream of the first to connect, or every failure recorded.
asio::awaitable<std::variant<TcpPtr, std::vector<ReachFailure>>> race_attempts(
    std::vector<SocketAddr> addrs, std::string label, clock::Instant deadline, const ReachHooks& hooks,
    std::function<asio::awaitable<Reached>(SocketAddr, clock::Instant, std::string)> attempt);

// The serving side of one tunnel stream, after its header. `already`: bytes of the stream read
// past the header, which come before anything still to be read.
asio::awaitable<void> open_tunnel(std::unique_ptr<marrowvane_transport::RecvStream> recv, std::string peer,
                                  std::unique_ptr<marrowvane_transport::SendStream> send,
                                  std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net,
                                  Bytes already = {});

// ---- The opening side ----

// The opening future: a tunnel stream on the peer's connection (none: not connected).
asio::awaitable<Opened> open_through(std::shared_ptr<marrowvane_transport::Connection> connection, std::string host,
                                     uint16_t port);
// The opener through one connected peer: what `Net::tunnel` gives for it.
class Through final : public Opener {
 public:
  Through(std::string id, std::shared_ptr<Net> net) : id_(std::move(id)), net_(std::move(net)) {}
  asio::awaitable<Opened> open(std::string host, uint16_t port) override;

 private:
  std::string id_;
  std::shared_ptr<Net> net_;
};

}  // namespace marrowvane_net
