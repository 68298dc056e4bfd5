/*
 * Builds Net from the public key and handles this computer's sleep and wake. going_to_sleep notes
 * the boot-clock time and the next session number, and woke turns that note into a sleep length
 * and the first session begun after it. Both wake and network change then take the shared
 * came_back path, which reconnects the endpoint and hands dialling to the dial book.
 */
#include "net/net.h"

#include <chrono>

#include "core/log.h"
#include "net/endpoint.h"
#include "transport/quic.h"

namespace marrowvane_net {

std::shared_ptr<Net> Net::new_(std::span<const uint8_t, 32> public_key, std::optional<std::string> legacy_id,
                               async::Sender<NetEvent> events) {
  // The id is the hex form of the public key.
  return std::shared_ptr<Net>(new Net(identity::to_hex(public_key), std::move(legacy_id), std::move(events)));
}

// try_send never waits, so an event the channel cannot take is dropped.
void Net::emit(NetEvent event) const { events_.try_send(std::move(event)); }

void Net::going_to_sleep() { *asleep_.lock() = Asleep{clock::current().since_boot(), peers_.next_session()}; }

void Net::woke(const std::vector<std::string>& paired) {
  // A network change reported while asleep leaves the note alone: only the wake takes it.
  auto asleep = std::exchange(*asleep_.lock(), std::nullopt);
  // A wake with no note gives no sleep length, so no session is ended because of the sleep.
  if (!asleep) return came_back(paired);
  came_back_with(paired, clock::current().since_boot() - asleep->since_boot, asleep->first_new_session);
}

void Net::came_back(const std::vector<std::string>& paired, std::optional<clock::Duration> asleep_for) {
  // UINT64_MAX puts every session before the cut, so a long sleep ends them all.
  came_back_with(paired, asleep_for, UINT64_MAX);
}

void Net::came_back_with(const std::vector<std::string>& paired, std::optional<clock::Duration> asleep_for,
                         uint64_t first_new_session) {
  network_changes_->fetch_add(1);
  // The home relay's connection may have died with the old network or during the sleep.
  if (auto e = endpoint()) marrowvane_transport::network_changed(*e);
  const auto idle = transport_config().idle_timeout;
  // Only a sleep longer than the idle time-out counts: with a 30 s idle time-out, 45 s asleep ends
  // sessions and 20 s does not.
  const bool gone = asleep_for && *asleep_for > idle;
  if (gone && !peers_.connected_ids().empty())
    log::info(kTarget, "asleep {} s, longer than a quiet session lives: ending the sessions and dialling again",
              std::chrono::duration_cast<std::chrono::seconds>(*asleep_for).count());
  dials_.came_back(paired, gone ? std::optional<uint64_t>(first_new_session) : std::nullopt);
}

}  // namespace marrowvane_net
