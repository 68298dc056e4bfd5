// Pairing requests, questions to the user, and letting a peer into the trust group.
#include <algorithm>

#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"

namespace marrowvane_net {

// Allowed, and any value outside the three, gives "Allowed".
std::string_view name(LetIn how) {
  switch (how) {
    case LetIn::Paired:
      return "Paired";
    case LetIn::Requested:
      return "Requested";
    case LetIn::Allowed:
      break;
  }
  return "Allowed";
}

// Marks the id pending, lifts an earlier refusal and asks the dialer to retry it.
void TrustBook::request_pairing(const std::string& id) {
  pending_.lock()->insert(id);
  refused_.lock()->erase(id);
  net_.dials().retry(id);
}

// Unlike remove_pending, this also clears the dial backoff.
void TrustBook::cancel_pending(const std::string& id) {
  pending_.lock()->erase(id);
  net_.dials().clear_backoff(id);
}

void TrustBook::remove_pending(const std::string& id) { pending_.lock()->erase(id); }

std::set<std::string> TrustBook::pending_requests() const {
  auto p = pending_.lock();
  return std::set<std::string>(p->begin(), p->end());
}

bool TrustBook::is_pending(const std::string& id) const { return pending_.lock()->contains(id); }

// Only the reason "declined" ends the request; any other rejection leaves it pending.
void TrustBook::stop_asking_if_declined(const std::string& id, std::string_view reason) {
  if (reason == "declined") remove_pending(id);
}

// An Auth message gives its request flag, a Rejected one gives an error carrying its reason, and
// anything else gives an error.
Result<bool> request_from(const protocol::Message& message) {
  using K = protocol::Message::Kind;
  if (auto auth = message.get_if<K::Auth>()) return auth->request;
  if (auto rejected = message.get_if<K::Rejected>())
    return tl::unexpected(Error(fmt::format("rejected: {}", rejected->reason)));
  return tl::unexpected(Error("expected auth"));
}

void TrustBook::answer_request(const NetConfig& config, const std::string& id, Answer answer) {
  // An answer that comes late, or about a computer that never asked, must not refuse, block or
  // unblock it behind the user's back.
  bool asked = questions_.lock()->contains(id);
  if (!asked) asked = introductions_.lock()->contains(id);
  if (!asked) {
    log::info(kTarget, "the answer about {} changes nothing: it is not waiting for one", identity::short_(id));
    return;
  }
  // NotNow and Block both refuse, and Block also adds a block; Allow lifts both. An event is sent
  // only when the blocked set really changed.
  switch (answer) {
    case Answer::NotNow:
      refused_.lock()->insert(id);
      break;
    case Answer::Block: {
      refused_.lock()->insert(id);
      bool added = config.blocked->write()->insert(id).second;
      if (added) net_.emit(NetEvent::BlockedChanged{id});
      break;
    }
    case Answer::Allow: {
      refused_.lock()->erase(id);
      // The settings must hear of the change, or the next save brings the block back.
      bool removed = config.blocked->write()->erase(id) > 0;
      if (removed) net_.emit(NetEvent::BlockedChanged{id});
      break;
    }
  }
  std::optional<Introduction> intro;
  {
    auto intros = introductions_.lock();
    if (auto it = intros->find(id); it != intros->end()) {
      // An introduction older than kIntroductionLapse is removed without being used, so Allow then
      // only answers the question.
      if (it->second.at > clock::now() - kIntroductionLapse) intro = std::move(it->second);
      intros->erase(it);
    }
  }
  // questions_ stays locked from here to the end of the method, including the pairing below.
  auto questions = questions_.lock();
  if (auto it = questions->find(id); it != questions->end()) {
    OpenQuestion q = std::move(it->second);
    questions->erase(it);
    // The waiting side gets true only for Allow.
    if (q.answer) std::move(*q.answer).send(answer == Answer::Allow);
  }
  if (!intro || answer != Answer::Allow) return;
  uint64_t now_ms = clock::wall_ms();
  config::Paired record;
  {
    auto paired = config.paired->write();
    // The voucher must still be paired, and the id must not be forgotten since the introduced
    // entry's since, revoked or already paired; any failure lets nothing in.
    if (!paired->contains(intro->by)) {
      log::info(kTarget, "not letting in {}: {} that vouched for it is no longer trusted", identity::short_(id),
                identity::short_(intro->by));
      return;
    }
    if (forgotten_since(id, intro->entry.since) || revoked_.lock()->contains(id)) {
      log::info(kTarget, "not letting in {}: it has been taken out of the group since", identity::short_(id));
      return;
    }
    if (paired->contains(id)) return;
    // The new pairing's since is now, not the introduced entry's.
    record = config::Paired{intro->entry.name, intro->entry.relay, false, false, now_ms};
    (*paired)[id] = record;
  }
  clear_forgetting(id);
  log::info(kTarget, "letting in {}, which {} vouched for", identity::short_(id), identity::short_(intro->by));
  net_.emit(NetEvent::Paired{id, record, true});
  net_.peers().broadcast(protocol::Message::roster({RosterEntry{id, record.name, record.relay, now_ms}}));
  net_.dials().wake();
}

// Returns nullopt when the peer is refused; otherwise returns the entries newly let in, meaning
// the peer itself if new plus what take_vouched adds. A Paired peer must already be paired and a
// Requested one must be pending. Any peer that is blocked, or for which forgotten_since holds, is
// refused.
std::optional<std::vector<RosterEntry>> TrustBook::admit(const NetConfig& config, const std::string& peer,
                                                   const std::string& name, std::optional<std::string> relay,
                                                   std::vector<RosterEntry> roster, uint64_t since, LetIn how) {
  std::vector<RosterEntry> let_in;
  std::vector<RosterEntry> asks;
  {
    auto paired = config.paired->write();
    auto present = paired->find(peer);
    bool stranger = (how == LetIn::Paired && present == paired->end()) ||
                    (how == LetIn::Requested && !is_pending(peer));
    if (stranger || config.blocked->read()->contains(peer) || forgotten_since(peer, since)) {
      log::info(kTarget, "{} was let in ({}) and is no longer welcome; not trusting it", identity::short_(peer),
                marrowvane_net::name(how));
      return std::nullopt;
    }
    bool is_new = present == paired->end();
    // A new peer loses any forgetting and revocation mark.
    if (is_new) {
      clear_forgetting(peer);
      revoked_.lock()->erase(peer);
    }
    config::Paired record;
    record.name = name;
    // A relay given now wins; otherwise an existing entry keeps its relay and a new one has none.
    record.relay = relay ? relay : (is_new ? std::nullopt : present->second.relay);
    // A new entry's since is now; an existing one keeps its since and both flags.
    if (is_new) {
      record.since = clock::wall_ms();
    } else {
      record.since = present->second.since;
      record.via_account = present->second.via_account;
      record.introduced = present->second.introduced;
    }
    // Written and announced only when new or changed.
    if (is_new || present->second != record) {
      (*paired)[peer] = record;
      net_.emit(NetEvent::Paired{peer, record, is_new});
      if (is_new) let_in.push_back(RosterEntry{peer, record.name, record.relay, record.since});
    }
    take_vouched(*paired, *config.blocked, peer, std::move(roster), asks, let_in);
    remove_pending(peer);
    if (!let_in.empty()) net_.dials().wake();
  }
  // Asking about vouched computers runs after the paired lock is let go.
  ask_about_vouched(config, peer, name, std::move(asks));
  return let_in;
}

// Marks introductions older than kIntroductionWithdrawn as withdrawn without removing them, and
// withdraws each one's question once, after the lock is let go.
void TrustBook::withdraw_lapsed_introductions(clock::Instant now) {
  std::vector<std::string> ids;
  {
    auto intros = introductions_.lock();
    for (auto& [id, intro] : *intros)
      if (!intro.withdrawn && intro.at <= now - kIntroductionWithdrawn) {
        intro.withdrawn = true;
        ids.push_back(id);
      }
  }
  for (const auto& id : ids) withdraw_question(id);
}

// No event is sent while a question about the id is open.
void TrustBook::withdraw_question(const std::string& id) {
  if (questions_.lock()->contains(id)) return;
  net_.emit(NetEvent::QuestionWithdrawn{id});
}

// Removes introductions of the id and those it vouched for. Only ones not yet withdrawn raise a
// withdrawal, so none is withdrawn twice.
void TrustBook::drop_introductions(const std::string& id) {
  std::vector<std::string> ids;
  {
    auto intros = introductions_.lock();
    for (auto it = intros->begin(); it != intros->end();) {
      if (it->first == id || it->second.by == id) {
        if (!it->second.withdrawn) ids.push_back(it->first);
        it = intros->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& i : ids) withdraw_question(i);
}

std::vector<std::string> TrustBook::introductions() const {
  std::vector<std::string> out;
  auto intros = introductions_.lock();
  for (const auto& [id, _] : *intros) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

size_t TrustBook::introductions_by(const std::string& by) const {
  auto intros = introductions_.lock();
  return std::count_if(intros->begin(), intros->end(), [&](const auto& kv) { return kv.second.by == by; });
}

// Unless exempt, a question is refused while another id has one open on the same ground, and each
// ground allows kAsksPerWindow asks per kAskWindow. Asking again about the same id takes over its
// open question: the new token and answer replace the old ones, the deadline stays, and no new
// event is sent.
std::variant<TrustBook::Posed, std::string> TrustBook::pose_question(const NetConfig& config, const std::string& id,
                                                         const std::string& name, const std::string& platform,
                                                         Ground ground, bool exempt) {
  auto [answer, answer_in] = async::reply_channel<bool>();
  std::optional<async::ReplySender<bool>> taken_over;  // dropped once the lock is let go
  clock::Instant deadline;
  uint64_t token = 0;
  {
    auto questions = questions_.lock();
    if (!exempt && std::any_of(questions->begin(), questions->end(),
                               [&](const auto& q) { return q.first != id && q.second.ground == ground; }))
      return std::string("another computer is waiting for an answer here");
    // Each call past the ground check takes a fresh token, even when the rate limit refuses it
    // below; a Question handle acts only while its token is current.
    token = next_question_.fetch_add(1) + 1;
    if (auto it = questions->find(id); it != questions->end()) {
      taken_over = std::move(it->second.answer);
      it->second.answer = std::move(answer);
      it->second.ground = ground;
      it->second.token = token;
      return Posed{Question(net_.shared_from_this(), id, token), it->second.deadline, std::move(answer_in)};
    }
    auto now = clock::now();
    if (!exempt) {
      auto asks = recent_asks_.lock();
      auto& stamps = (*asks)[ground];
      // Stamps at least kAskWindow old are dropped; a stamp ahead of now is kept.
      std::erase_if(stamps, [&](clock::Instant at) { return at <= now && now - at >= kAskWindow; });
      if (stamps.size() >= kAsksPerWindow) {
        log::warn(kTarget, "not asking about {}: too many requests lately", identity::short_(id));
        return std::string("too many requests to be let in lately; try again later");
      }
      stamps.push_back(now);
    }
    deadline = now + kQuestionDeadline;
    questions->emplace(id, OpenQuestion{std::move(answer), ground, token, deadline});
  }
  net_.emit(NetEvent::QuestionAsked{id, label_lookalike(config, name), platform, std::nullopt});
  return Posed{Question(net_.shared_from_this(), id, token), deadline, std::move(answer_in)};
}

// True only when an open question exists for the id under a different token.
bool TrustBook::question_taken_over(const std::string& id, uint64_t token) const {
  auto questions = questions_.lock();
  auto it = questions->find(id);
  return it != questions->end() && it->second.token != token;
}

std::optional<clock::Duration> TrustBook::introduction_age(const std::string& id) const {
  auto intros = introductions_.lock();
  auto it = intros->find(id);
  if (it == intros->end()) return std::nullopt;
  return clock::now() - it->second.at;
}

// A stale token changes nothing, so dropping an old handle can't close the question that took it
// over. The removed question is destroyed at the end, after the event.
void TrustBook::question_dropped(const std::string& id, uint64_t token) {
  OpenQuestion gone;
  {
    auto questions = questions_.lock();
    auto it = questions->find(id);
    if (it == questions->end() || it->second.token != token) return;
    gone = std::move(it->second);
    questions->erase(it);
  }
  log::info(kTarget, "the question about {} is withdrawn", identity::short_(id));
  net_.emit(NetEvent::QuestionWithdrawn{id});
}

// Moving net_ out makes a second drop do nothing.
void Question::drop() {
  if (!net_) return;
  auto net = std::move(net_);
  net->trust().question_dropped(id_, token_);
}

}  // namespace marrowvane_net
