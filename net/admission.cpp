#include "net/admission.h"

#include <fmt/format.h>

#include "core/async/async.h"
#include "core/log.h"
#include "net/rules.h"

namespace marrowvane_core::net {

namespace {

// Keeps the per-path window of recent questions; true when one more may be put now.
bool take_ask_stamp(Net& net, Ground ground, const std::string& peer) {
  auto now = clock::now();
  auto asks = net.recent_asks().lock();
  auto& stamps = (*asks)[ground];
  std::erase_if(stamps, [&](clock::Instant at) { return at <= now && now - at >= kAskWindow; });
  if (stamps.size() >= kAsksPerWindow) {
    log::warn(kTarget, "not asking about {}: too many requests lately", identity::short_(peer));
    return false;
  }
  stamps.push_back(now);
  return true;
}

asio::awaitable<Status> closed_of(std::shared_ptr<marrowvane_transport::Connection> connection) {
  auto wait = connection->closed();
  auto r = co_await std::move(wait);
  co_return r ? Status{} : Status(tl::unexpect, r.error());
}

}  // namespace

asio::awaitable<Asked> ask_about_arrival(std::shared_ptr<Net> net, const NetConfig& config,
                                         const device::DeviceInfo& peer, Ground ground, bool exempt,
                                         std::shared_ptr<marrowvane_transport::Connection> connection) {
  if (!exempt && !take_ask_stamp(*net, ground, peer.id))
    co_return Asked{Asked::Kind::Refused, "too many requests to be let in lately; try again later"};
  auto [answer_tx, answer_rx] = async::channel<bool>(1);
  std::string platform =
      peer.platform && !peer.platform->empty() ? *peer.platform : std::string(device::os_name(peer.os));
  auto deadline = clock::now() + Net::kQuestionDeadline;
  Question guard = net->open_question(config, peer.id, peer.name, platform, ground, async::ReplySender<bool>(std::move(answer_tx)));
  auto wait = async::select(async::timeout_at(deadline, answer_rx.recv()), closed_of(connection));
  auto done = co_await std::move(wait);
  Asked out{Asked::Kind::Unanswered, {}};
  for (auto& v : done) {
    if (v.index() != 0) continue;
    auto& answer = std::get<0>(v);
    if (answer && *answer) {
      out.kind = **answer ? Asked::Kind::LetIn : Asked::Kind::Declined;
      break;
    }
    // The answer channel closed before the deadline while the connection lives: a newer
    // connection of the same computer took the question over.
    if (answer && !*answer && !connection->close_reason()) out.kind = Asked::Kind::TakenOver;
  }
  if (out.kind != Asked::Kind::TakenOver) guard.drop();
  co_return out;
}

asio::awaitable<Decision> decide_admission(std::shared_ptr<Net> net, const NetConfig& config, const std::string& peer,
                                           bool peer_request, Ground ground, const device::DeviceInfo& device,
                                           std::shared_ptr<marrowvane_transport::Connection> connection) {
  auto turn_down = [](std::string reason) { return Decision{Decision::Kind::TurnDown, LetIn::Paired, std::move(reason)}; };
  if (config.blocked->read()->contains(peer)) {
    log::info(kTarget, "turning away blocked {}", identity::short_(peer));
    co_return turn_down(peer_request ? "declined" : "not paired");
  }
  if (config.paired->read()->contains(peer)) co_return Decision{Decision::Kind::LetIn, LetIn::Paired, {}};
  bool asked_first = net->is_pending(peer);
  if (!asked_first && peer_request && net->has_refused(peer)) co_return turn_down("declined");
  if (!asked_first && !peer_request) {
    auto intros = net->introductions();
    if (std::find(intros.begin(), intros.end(), peer) != intros.end())
      co_return turn_down("waiting for somebody there to let this computer in");
    std::vector<std::string> shorts;
    for (auto& [id, _] : *config.paired->read()) shorts.push_back(fmt::format("\"{}\"", identity::short_(id)));
    log::warn(kTarget, "rejecting {}: not paired; my paired = [{}]", identity::short_(peer), fmt::join(shorts, ", "));
    co_return turn_down("not paired");
  }
  auto ask = ask_about_arrival(net, config, device, ground, asked_first, connection);
  Asked asked = co_await std::move(ask);
  switch (asked.kind) {
    case Asked::Kind::LetIn:
      co_return Decision{Decision::Kind::LetIn, asked_first ? LetIn::Requested : LetIn::Allowed, {}};
    case Asked::Kind::Declined:
      if (asked_first) net->cancel_pending(peer);
      co_return turn_down("declined");
    case Asked::Kind::Unanswered:
      if (asked_first) net->cancel_pending(peer);
      co_return turn_down("nobody answered");
    case Asked::Kind::TakenOver:
      co_return Decision{Decision::Kind::TakenOver, LetIn::Paired, {}};
    case Asked::Kind::Refused:
      co_return turn_down(asked.reason);
  }
  co_return turn_down("nobody answered");
}

}  // namespace marrowvane_core::net
