/*
 * Decides whether a computer in the middle of its handshake is let in. decide_admission settles
 * most cases from the blocked list, the paired list and the trust book's pending requests,
 * refusals and introductions. Only a peer asking to pair, or one we have a pending request for,
 * reaches ask_about_arrival. That function poses a question through the trust book and races the
 * user's answer, under the question's deadline, against the connection closing. Repeated refusals
 * of strangers are logged through one shared Repeats, which holds back duplicates.
 */
#include "net/admission.h"

#include <fmt/format.h>

#include "core/async/async.h"
#include "core/log.h"
#include "core/log_repeats.h"
#include "net/rules.h"

namespace marrowvane_net {

namespace {

// A stranger that dials again and again is named once a minute, with a count.
log::Repeats& refusals() {
  // Never destroyed: a session may still be ending while the process takes its statics down.
  static auto* repeats = new log::Repeats();
  return *repeats;
}

// Turns the connection's close into a Status, so that select can race it against the answer.
asio::awaitable<Status> closed_of(std::shared_ptr<marrowvane_transport::Connection> connection) {
  auto wait = connection->closed();
  auto r = co_await std::move(wait);
  co_return r ? Status{} : Status(tl::unexpect, r.error());
}

}  // namespace

asio::awaitable<Asked> ask_about_arrival(std::shared_ptr<Net> net, const NetConfig& config,
                                         device::DeviceInfo peer, Ground ground, bool exempt,
                                         std::shared_ptr<marrowvane_transport::Connection> connection) {
  // An absent or empty platform string falls back to the OS name.
  std::string platform =
      peer.platform && !peer.platform->empty() ? *peer.platform : std::string(device::os_name(peer.os));
  auto put = net->trust().pose_question(config, peer.id, peer.name, platform, ground, exempt);
  // A string from pose_question is the reason no question could be put; it comes back as Refused.
  if (auto* why = std::get_if<std::string>(&put)) co_return Asked{Asked::Kind::Refused, std::move(*why)};
  auto& posed = std::get<TrustBook::Posed>(put);
  // Ends at the first of: an answer, the deadline, or the connection closing.
  auto wait = async::select(async::timeout_at(posed.deadline, posed.answer.recv()), closed_of(connection));
  auto done = co_await std::move(wait);
  Asked out{Asked::Kind::Unanswered, {}};
  for (auto& v : done) {
    // Results other than the first are from closed_of; a close alone leaves the question
    // Unanswered.
    if (v.index() != 0) continue;
    auto& answer = std::get<0>(v);
    // An answer counts only when both layers hold a value; the inner bool picks LetIn or Declined.
    if (answer && *answer) out.kind = **answer ? Asked::Kind::LetIn : Asked::Kind::Declined;
  }
  // No answer: the deadline passed, the connection closed, or a newer connection of the same
  // computer took the question over (the guard then withdraws nothing).
  if (out.kind == Asked::Kind::Unanswered && net->trust().question_taken_over(peer.id, posed.guard.token()))
    out.kind = Asked::Kind::TakenOver;
  // The guard's token has been read above, so it is dropped only after the takeover check.
  posed.guard.drop();
  co_return out;
}

asio::awaitable<Decision> decide_admission(std::shared_ptr<Net> net, const NetConfig& config, const std::string& peer,
                                           bool peer_request, Ground ground, const device::DeviceInfo& device,
                                           std::shared_ptr<marrowvane_transport::Connection> connection) {
  auto turn_down = [](std::string reason) { return Decision{Decision::Kind::TurnDown, LetIn::Paired, std::move(reason)}; };
  // Blocked is checked before paired, so a blocked computer stays out even if paired.
  if (config.blocked->read()->contains(peer)) {
    log::info(kTarget, "turning away blocked {}", identity::short_(peer));
    co_return turn_down(peer_request ? "declined" : "not paired");
  }
  if (config.paired->read()->contains(peer)) co_return Decision{Decision::Kind::LetIn, LetIn::Paired, {}};
  // A pending request from here exempts the question from limits and skips the refusal and
  // stranger checks.
  bool asked_first = net->trust().is_pending(peer);
  if (!asked_first && peer_request && net->trust().has_refused(peer)) co_return turn_down("declined");
  if (!asked_first && !peer_request) {
    // An introduction younger than the lapse gets a message saying someone there must let it in.
    if (auto age = net->trust().introduction_age(peer); age && *age < TrustBook::kIntroductionLapse)
      co_return turn_down("waiting for somebody there to let this computer in");
    if (auto held = refusals().admit("not paired", peer))
      log::warn(kTarget, "rejecting {}: not paired{}", identity::short_(peer), log::Repeats::held_back(*held));
    co_return turn_down("not paired");
  }
  auto ask = ask_about_arrival(net, config, device, ground, asked_first, connection);
  Asked asked = co_await std::move(ask);
  switch (asked.kind) {
    case Asked::Kind::LetIn:
      // Requested when we asked first, Allowed when the user here let a stranger in.
      co_return Decision{Decision::Kind::LetIn, asked_first ? LetIn::Requested : LetIn::Allowed, {}};
    case Asked::Kind::Declined:
      // Declined or unanswered, a pending request of ours is withdrawn.
      if (asked_first) net->trust().cancel_pending(peer);
      co_return turn_down("declined");
    case Asked::Kind::Unanswered:
      if (asked_first) net->trust().cancel_pending(peer);
      co_return turn_down("nobody answered");
    case Asked::Kind::TakenOver:
      // The newer connection carries the question, so this one is neither let in nor turned down.
      co_return Decision{Decision::Kind::TakenOver, LetIn::Paired, {}};
    case Asked::Kind::Refused:
      co_return turn_down(asked.reason);
  }
  co_return turn_down("nobody answered");
}

}  // namespace marrowvane_net
