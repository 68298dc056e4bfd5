/*
 * Keeps the outside address list for the home relay's record. Each relay_connected wakes a thread
 * that makes the port mapper on its first round, asks it to map, then sends a STUN Binding to the
 * relay's host. update then recomputes the list and calls options_.changed only when it differs.
 * mutex_ guards the shared state and is let go around the STUN exchange and around update, which
 * the mapper's thread also calls.
 */
#include "transport/nat/outside.h"

#include <netdb.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/threads.h"
#include "transport/nat/udp_exchange.h"
#include "transport/relay/record.h"
#include "transport/relay/stun.h"
#include "transport/relay/url.h"

namespace marrowvane_transport::nat {

namespace log = marrowvane_core::log;
using marrowvane_core::fail;
using marrowvane_core::Result;

namespace {

constexpr std::string_view kOutsideLog = "marrowvane_transport::nat";

// IPv4 only: the first result's address is taken and the port set afterwards, since getaddrinfo is
// given no service name.
Result<SocketAddr> resolve_udp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return fail("cannot resolve " + host);
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(found);
  return SocketAddr::v4_addr(ip, port);
}

}  // namespace

// A random transaction id lets read_stun_binding_response drop answers to any other request;
// exchange_udp fills local_port before its first send, so the lambda reads the real port.
Result<StunSeen> stun_probe(const SocketAddr& server, std::chrono::milliseconds timeout) {
  relay::TransactionId id;
  randombytes_buf(id.data(), id.size());
  const auto request = relay::stun_binding_request(id);
  std::optional<StunSeen> seen;
  uint16_t local_port = 0;
  auto exchanged = exchange_udp(
      server, request, timeout,
      [&](std::span<const uint8_t> answer) {
        auto mapped = relay::read_stun_binding_response(answer, id);
        if (!mapped) return Heard::Ignored;
        seen = StunSeen{*mapped, local_port};
        return Heard::Done;
      },
      &local_port);
  if (!exchanged) return fail(exchanged.error().context("STUN could not learn the outside address"));
  // exchange_udp succeeds only after hear returned Done, which sets seen first.
  return *seen;
}

std::vector<SocketAddr> outside_addresses(const std::optional<StunSeen>& stun, const std::optional<Mapping>& mapping,
                                          uint16_t endpoint_port) {
  std::vector<SocketAddr> out;
  auto add = [&](SocketAddr a) {
    if (relay::is_outside_address(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (mapping) add(mapping->external);
  if (stun && stun->from_endpoint) {
    add(stun->seen);
  } else if (stun && stun->seen.port == stun->local_port) {
    auto a = stun->seen;
    a.port = endpoint_port;
    add(a);
  }
  return out;
}

std::optional<uint16_t> mappable_port(const std::vector<SocketAddr>& bound) {
  for (const auto& a : bound) {
    bool loopback = a.v6 ? a == SocketAddr::loopback_v6(a.port) : a.ip[0] == 127;
    if (!loopback && a.port != 0) return a.port;
  }
  return std::nullopt;
}

OutsideAddresses::OutsideAddresses(OutsideOptions options) : options_(std::move(options)) {
  thread_ = marrowvane_core::threads::spawn("marrowvane-outside", [this] { run(); });
}

OutsideAddresses::~OutsideAddresses() { stop(); }

void OutsideAddresses::stop() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The mapper deletes its mapping as it goes; nothing reports any more by then.
  std::unique_ptr<PortMapper> mapper;
  {
    std::lock_guard g(mutex_);
    // Taken out under the lock but destroyed at the end of this scope, without mutex_ held, since
    // the mapper's thread calls update, which takes mutex_.
    mapper = std::move(mapper_);
  }
}

void OutsideAddresses::relay_connected(const std::string& relay_url) {
  {
    std::lock_guard g(mutex_);
    relay_url_ = relay_url;
    // Calls made before the thread wakes merge into one round with the latest URL.
    asked_ = true;
  }
  wake_.notify_all();
}

std::vector<SocketAddr> OutsideAddresses::addresses() const {
  std::lock_guard g(mutex_);
  return addresses_;
}

void OutsideAddresses::update() {
  std::vector<SocketAddr> now;
  {
    std::lock_guard g(mutex_);
    now = outside_addresses(stun_, mapper_ ? mapper_->mapping() : std::nullopt, options_.port);
    if (now == addresses_) return;
    addresses_ = now;
  }
  log::debug(kOutsideLog, "outside addresses: {}", now.size());
  // Called outside the lock, so the callback may call addresses().
  if (options_.changed) options_.changed();
}

void OutsideAddresses::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || asked_; });
    if (stopping_) return;
    // Cleared before the work, so a relay_connected arriving during the probe starts one more
    // round.
    asked_ = false;
    auto url = relay_url_;
    if (!mapper_) {
      // Mapping starts with the first home relay and lasts until this object goes.
      auto o = std::move(options_.mapper);
      o.port = options_.port;
      o.changed = [this](const std::optional<Mapping>&) {
        // On the mapper's thread: the record is made again from the new mapping.
        update();
      };
      mapper_ = std::make_unique<PortMapper>(std::move(o));
    }
    mapper_->map_now();
    lock.unlock();
    std::optional<StunSeen> seen;
    auto relay = relay::read_relay_url(url);
    // An unreadable URL or unresolved host leaves seen empty, and storing that below drops the old
    // STUN address.
    auto server = relay ? resolve_udp(relay->host, options_.stun_port) : fail(relay.error());
    if (server) {
      auto probed = options_.stun ? options_.stun(*server, options_.stun_timeout) : stun_probe(*server, options_.stun_timeout);
      if (probed)
        seen = *probed;
      else
        log::debug(kOutsideLog, "{:#}", probed.error());
    }
    lock.lock();
    stun_ = seen;
    lock.unlock();
    update();
    lock.lock();
  }
}

}  // namespace marrowvane_transport::nat
