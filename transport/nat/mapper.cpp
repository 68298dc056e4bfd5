/*
 * Runs the port mapper's thread. It sleeps until map_now asks, a renewal or retry falls due, or
 * the destructor stops it, and then makes one attempt. An attempt finds the gateway and local
 * address with the mutex released and tries the protocol holding the mapping first, then the rest
 * in configured order. Success schedules renewal at half the lifetime; failure schedules a retry
 * whose delay doubles up to last_retry. set_mapping stores the result and calls `changed` only
 * when the mapping appears, vanishes or moves.
 */
#include "transport/nat/mapper.h"

#include "core/log.h"
#include "core/threads.h"
#include "transport/nat/gateway.h"
#include "transport/nat/natpmp.h"
#include "transport/nat/pcp.h"
#include "transport/nat/upnp.h"

namespace marrowvane_transport::nat {

namespace log = marrowvane_core::log;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kMapLog = "marrowvane_transport::nat";
}

// Example: 7200 s gives 3600 s; a lifetime of 1 s halves to 500 ms and is raised to 1 s, and 0
// also gives 1 s.
std::chrono::milliseconds renewal_delay(std::chrono::seconds lifetime) {
  return std::max<std::chrono::milliseconds>(lifetime / 2, std::chrono::seconds(1));
}

PortMapper::PortMapper(MapperOptions options) : options_(std::move(options)) {
  // Missing hooks and an empty protocol list get the real ones before the thread starts, so run
  // never sees them unset.
  if (!options_.gateway) options_.gateway = [] { return default_gateway(); };
  if (!options_.local_toward) options_.local_toward = local_address_toward;
  if (options_.protocols.empty()) {
    options_.protocols.push_back(std::make_unique<PcpMapper>());
    options_.protocols.push_back(std::make_unique<NatPmpMapper>());
    options_.protocols.push_back(std::make_unique<UpnpMapper>());
  }
  retry_ = options_.first_retry;
  // Started last, after every field the thread reads is set.
  thread_ = marrowvane_core::threads::spawn("marrowvane-port-mapper", [this] { run(); });
}

PortMapper::~PortMapper() {
  {
    std::lock_guard g(mutex_);
    // Set under the lock so the thread cannot check the flag and then sleep through the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining waits for run to delete the mapping, so the destructor can take up to the exchange
  // time-out.
  thread_.join();
}

void PortMapper::map_now() {
  {
    std::lock_guard g(mutex_);
    asked_ = true;
  }
  wake_.notify_all();
}

std::optional<Mapping> PortMapper::mapping() const {
  std::lock_guard g(mutex_);
  return mapping_;
}

uint64_t PortMapper::attempts() const {
  std::lock_guard g(mutex_);
  return attempts_;
}

uint64_t PortMapper::grants() const {
  std::lock_guard g(mutex_);
  return grants_;
}

void PortMapper::set_mapping(std::unique_lock<std::mutex>& lock, std::optional<Mapping> mapping) {
  // Renewals that keep the address and port are no news; a new lifetime is none either.
  bool news = mapping.has_value() != mapping_.has_value() ||
              (mapping && (mapping->external != mapping_->external || mapping->protocol != mapping_->protocol));
  mapping_ = std::move(mapping);
  if (!news || !options_.changed) return;
  // The value is copied while locked and the lock is dropped for the call, so `changed` may call
  // mapping() or map_now() without deadlocking.
  auto now = mapping_;
  lock.unlock();
  options_.changed(now);
  lock.lock();
}

void PortMapper::attempt(std::unique_lock<std::mutex>& lock) {
  // Router exchanges can block for the time-out, so the lock is dropped; holder_ and request_ are
  // touched only by this thread.
  lock.unlock();
  std::optional<MapRequest> request;
  std::string failure = "there is no default gateway";
  if (auto gateway = options_.gateway()) {
    if (auto local = options_.local_toward(*gateway)) {
      request = MapRequest{*gateway, *local, options_.lifetime, options_.timeout};
      request->local.port = options_.port;
    } else {
      failure = local.error().chain();
    }
  }
  // A mapping made at another gateway or from another address is of no use now: it is
  // deleted there if that router still answers.
  if (holder_ && request_ && (!request || request_->gateway != request->gateway || request_->local != request->local)) {
    // A failed deletion is only logged; the holder is dropped either way.
    if (auto gone = holder_->unmap(*request_); !gone) log::debug(kMapLog, "{:#}", gone.error());
    holder_ = nullptr;
  }
  std::optional<Mapping> made;
  MappingProtocol* by = nullptr;
  if (request) {
    // The protocol that holds the mapping renews it; the others are tried after it.
    std::vector<MappingProtocol*> order;
    if (holder_) order.push_back(holder_);
    for (auto& p : options_.protocols)
      if (p.get() != holder_) order.push_back(p.get());
    // The first protocol that grants wins; each failure overwrites `failure`, so the last one's
    // reason is the one logged.
    for (auto* p : order) {
      auto mapped = p->map(*request);
      if (mapped) {
        made = *mapped;
        by = p;
        break;
      }
      failure = mapped.error().chain();
      log::debug(kMapLog, "{}", failure);
    }
  }
  lock.lock();
  ++attempts_;
  if (made) {
    // Logged only when the holding protocol changes, so renewals stay out of the log.
    if (holder_ != by) log::info(kMapLog, "{} mapped UDP port {} to {}", protocol_name(made->protocol), options_.port,
                                 made->external.to_string());
    holder_ = by;
    request_ = request;
    ++grants_;
    retry_ = options_.first_retry;
    due_ = Clock::now() + renewal_delay(made->lifetime);
    set_mapping(lock, made);
  } else {
    // Logged when a mapping is lost or while none was ever granted; further failures after a loss
    // stay quiet.
    if (mapping_ || grants_ == 0) log::info(kMapLog, "no port mapping: {}", failure);
    holder_ = nullptr;
    // The wait uses retry_ before it doubles: 30 s, then 60 s, 120 s and so on, capped at
    // last_retry.
    due_ = Clock::now() + retry_;
    retry_ = std::min(retry_ * 2, options_.last_retry);
    set_mapping(lock, std::nullopt);
  }
}

void PortMapper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // due_ is empty until the first attempt, so the thread sleeps until map_now or the destructor
    // wakes it.
    auto ready = [&] { return stopping_ || asked_ || (due_ && Clock::now() >= *due_); };
    if (due_)
      wake_.wait_until(lock, *due_, ready);
    else
      wake_.wait(lock, ready);
    if (stopping_) break;
    // If the wait ended with nothing asked and nothing due, the thread goes back to sleep.
    if (!asked_ && !(due_ && Clock::now() >= *due_)) continue;
    asked_ = false;
    attempt(lock);
  }
  // After stopping, a mapping still held is deleted with the lock released, since the exchange may
  // block.
  if (holder_ && request_) {
    lock.unlock();
    if (auto gone = holder_->unmap(*request_); !gone) log::info(kMapLog, "{:#}", gone.error());
  }
}

}  // namespace marrowvane_transport::nat
