// The trust book of `Net`: who belongs to this computer's trust group and how that changes.
// Rosters and vouching, pairing requests and the questions put to the user, forgetting (here
// or in the whole group) and the records that keep an older forgetting from undoing a newer
// pairing, blocking and refusals, trust lost, and the signed-in account's computers.
// Its locks are its own and none is held while another part of `Net` is called; where the
// settings' paired map is locked together with one of them, the paired map is taken first.
// The book is split over files named after their part: trust_book_roster.cpp,
// trust_book_questions.cpp, trust_book_forgetting.cpp, trust_book_account.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/channel.h"
#include "core/clock.h"
#include "core/net.h"
#include "net/locked.h"
#include "net/net_config.h"

#include "net/namespace.h"

namespace marrowvane_net {

// The user's answer to a question.
enum class Answer : uint8_t { Allow, NotNow, Block };
// How a handshake let a peer in.
enum class LetIn : uint8_t { Paired, Requested, Allowed };
std::string_view name(LetIn how);

// The reach of one forgetting when it is recorded.
enum class ForgetScope : uint8_t { Here, Group, Heard };

// A computer vouched for by a trusted one, waiting for the user.
struct Introduction {
  std::string by;
  RosterEntry entry;
  clock::Instant at{};
  bool withdrawn = false;
};

// The forgetting records, all behind one lock.
struct Forgetting {
  std::set<std::string> heard_only;
  std::map<std::string, uint64_t> forgotten;
  std::map<std::string, uint64_t> forgotten_here;
  std::map<std::string, ForgettingNote> forgotten_notes;
  // Whether a note may name a computer in neither map: so after the maps were loaded, until
  // the notes are checked in full.
  bool notes_unchecked = false;
};

// A question waiting for the user's answer.
struct OpenQuestion {
  // true lets the computer in; dropping it ends the asking task.
  std::optional<async::ReplySender<bool>> answer;
  Ground ground = Ground::Far;
  uint64_t token = 0;
  clock::Instant deadline{};
};

// Held by the asking task while it waits; dropping it withdraws the question, unless it was
// answered or replaced by a newer one.
class Question {
 public:
  Question(std::shared_ptr<Net> net, std::string id, uint64_t token)
      : net_(std::move(net)), id_(std::move(id)), token_(token) {}
  Question(Question&&) noexcept = default;
  Question& operator=(Question&&) noexcept = delete;
  ~Question() { drop(); }
  void drop();
  uint64_t token() const { return token_; }

 private:
  std::shared_ptr<Net> net_;
  std::string id_;
  uint64_t token_ = 0;
};

class TrustBook {
 public:
  static constexpr size_t kRosterBudget = 130'048;
  static constexpr size_t kLetInPerRoster = 64;
  static constexpr size_t kMaxPaired = 255;
  static constexpr size_t kAsksPerVoucher = 16;
  static constexpr size_t kAsksInAll = 64;
  static constexpr auto kIntroductionLapse = std::chrono::seconds(70);
  static constexpr auto kIntroductionWithdrawn = std::chrono::seconds(60);
  static constexpr auto kQuestionDeadline = std::chrono::seconds(60);
  static constexpr auto kAskWindow = std::chrono::seconds(600);
  static constexpr size_t kAsksPerWindow = 5;
  static constexpr size_t kForgottenCap = 256;
  static constexpr uint64_t kUndoneMargin = 600'000;

  explicit TrustBook(Net& net) : net_(net) {}
  TrustBook(const TrustBook&) = delete;
  TrustBook& operator=(const TrustBook&) = delete;

  // ---- Rosters and vouching ----

  std::vector<RosterEntry> roster(const Shared<PairedMap>& paired) const;
  std::vector<RosterEntry> adopt_roster(const NetConfig& config, const std::string& from,
                                        std::vector<RosterEntry> roster);
  bool forgotten_since(const std::string& id, uint64_t since) const;
  void clear_forgetting(const std::string& id);

  // ---- Questions, pairing requests, admission ----

  void request_pairing(const std::string& id);
  void cancel_pending(const std::string& id);
  std::set<std::string> pending_requests() const;
  bool is_pending(const std::string& id) const;
  void stop_asking_if_declined(const std::string& id, std::string_view reason);
  void answer_request(const NetConfig& config, const std::string& id, Answer answer);
  std::optional<std::vector<RosterEntry>> admit(const NetConfig& config, const std::string& peer,
                                                const std::string& name, std::optional<std::string> relay,
                                                std::vector<RosterEntry> roster, uint64_t since, LetIn how);
  void withdraw_lapsed_introductions(clock::Instant now);
  void withdraw_question(const std::string& id);
  void drop_introductions(const std::string& id);
  // A question put to the user: the guard that withdraws it, when it lapses, and where the
  // answer arrives.
  struct Posed {
    Question guard;
    clock::Instant deadline{};
    async::Receiver<bool> answer;
  };
  // Puts a question about an arriving computer, or gives the reason it is not put: unless
  // exempt, one computer at a time per kind of path and five questions in ten minutes. A newer
  // connection of a computer already asked about takes its question over, keeping its deadline,
  // with no new event.
  std::variant<Posed, std::string> pose_question(const NetConfig& config, const std::string& id,
                                                 const std::string& name, const std::string& platform, Ground ground,
                                                 bool exempt);
  // Whether the question about a computer is now held by a newer connection than `token`'s.
  bool question_taken_over(const std::string& id, uint64_t token) const;
  // How long ago the computer was vouched for, while its introduction is open.
  std::optional<clock::Duration> introduction_age(const std::string& id) const;
  // The ids of the open introductions, in id order; those vouched for by one computer.
  std::vector<std::string> introductions() const;
  size_t introductions_by(const std::string& by) const;

  // ---- Forgetting, blocking, retiring, trust lost ----

  bool note_forgotten(const std::string& id, uint64_t at, ForgetScope scope, std::optional<std::string> name,
                      std::optional<std::string> by);
  std::vector<Forgotten> apply_forgotten(const Shared<PairedMap>& paired, const std::string& from,
                                         std::vector<Forgotten> list);
  std::vector<Forgotten> forgotten_list() const;
  bool undo_forgetting(const Shared<PairedMap>& paired, const std::string& id);
  std::map<std::string, uint64_t> forgotten() const;
  std::map<std::string, uint64_t> forgotten_here() const;
  std::map<std::string, ForgettingNote> forgotten_notes() const;
  void load_forgotten(std::map<std::string, uint64_t> map);
  void load_forgotten_here(std::map<std::string, uint64_t> map);
  void load_forgotten_notes(std::map<std::string, ForgettingNote> notes);
  void unpair(const Shared<PairedMap>& paired, const std::string& id, bool everywhere);
  void retire(const Shared<PairedMap>& paired, const std::string& former_id);
  void note_trust_lost(const Shared<PairedMap>& paired, const std::string& id, std::string_view reason);
  std::set<std::string> no_longer_trust_us() const;
  bool lost_trust_of(const std::string& id) const;
  void clear_trust_lost(const std::string& id);
  void rename_paired(const Shared<PairedMap>& paired, const std::string& id, const std::string& name);
  bool has_refused(const std::string& id) const;
  void unblock(const Shared<BlockedSet>& blocked, const std::string& id);
  // A peer said it no longer counts `id` as paired (its id, or another computer's).
  // Whether the session with `from` ends: when `id` is this computer.
  bool on_unpaired(const Shared<PairedMap>& paired, const std::string& from, const std::string& id);
  // Whether this computer heard of a group forgetting of `id` without having been paired to it.
  bool heard_only(const std::string& id) const;

  // ---- Account devices ----

  void sync_account_devices(const NetConfig& config, std::vector<std::pair<std::string, config::Paired>> devices);
  void account_revoked(const Shared<PairedMap>& paired, const std::vector<std::string>& ids);
  void note_check_in(const std::string& id, uint64_t at);
  std::set<std::string> on_account() const;
  bool is_on_account(const std::string& id) const;
  bool is_revoked(const std::string& id) const;

 private:
  friend class Question;

  // Checks each roster entry under the paired map's write lock: let in at once, or ask.
  void take_vouched(PairedMap& paired, const Shared<BlockedSet>& blocked, const std::string& from,
                    std::vector<RosterEntry> roster, std::vector<RosterEntry>& asks,
                    std::vector<RosterEntry>& let_in);
  void ask_about_vouched(const NetConfig& config, const std::string& from, const std::string& from_name,
                         std::vector<RosterEntry> asks);
  void question_dropped(const std::string& id, uint64_t token);
  // note_forgotten for an id already in its canonical form.
  bool note_canonical_forgotten(const std::string& id, uint64_t at, ForgetScope scope, std::optional<std::string> name,
                                std::optional<std::string> by);
  void remove_pending(const std::string& id);

  Net& net_;
  mutable Locked<std::unordered_set<std::string>> pending_;
  mutable Locked<std::unordered_map<std::string, OpenQuestion>> questions_;
  std::atomic<uint64_t> next_question_{0};
  Locked<std::map<Ground, std::deque<clock::Instant>>> recent_asks_;
  mutable Locked<std::unordered_set<std::string>> refused_;
  mutable Locked<std::unordered_map<std::string, Introduction>> introductions_;
  mutable Locked<std::unordered_set<std::string>> on_account_;
  mutable Locked<std::unordered_set<std::string>> trust_lost_;
  Locked<std::unordered_map<std::string, uint64_t>> check_ins_;
  mutable Locked<Forgetting> forgetting_;
  mutable Locked<std::unordered_set<std::string>> revoked_;
};

// Fits a roster into one handshake: drops relays, longest first, then the greatest ids.
void fit_roster(std::vector<RosterEntry>& roster);
// The length of an entry's compact JSON form.
size_t roster_entry_size(const RosterEntry& entry);
// A vouched or asking computer's name, labelled when it looks like this computer's or a
// paired computer's.
std::string label_lookalike(const NetConfig& config, std::string_view name);

// The peer's answer to this computer's hello: whether it has a pairing request for us.
Result<bool> request_from(const protocol::Message& message);

// The earliest forgetting (the first id among equal times), optionally only among `among`.
std::optional<std::string> oldest_forgotten(const std::map<std::string, uint64_t>& map,
                                            const std::set<std::string>& among, bool only_among);
void prune_forgotten_notes(Forgetting& state);
// Drops the notes of those of `left` that are in neither map now; all such notes, while the
// loaded maps have not been checked against them.
void prune_forgotten_notes(Forgetting& state, const std::vector<std::string>& left);

}  // namespace marrowvane_net
