// The signed-in account's computers: trusted without pairing by hand, dropped when they leave.
#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"

namespace marrowvane_net {

// Ids that don't canonicalise, or that are blocked, are skipped. The rest replace the on-account
// set and are then merged into the paired map. Log lines, events and disconnects happen only after
// every lock is let go.
void TrustBook::sync_account_devices(const NetConfig& config,
                               std::vector<std::pair<std::string, config::Paired>> devices) {
  std::vector<std::pair<std::string, config::Paired>> account;
  {
    auto blocked = config.blocked->read();
    for (auto& [raw, record] : devices) {
      auto id = identity::canonical(raw);
      if (!id || blocked->contains(*id)) continue;
      account.emplace_back(std::move(*id), std::move(record));
    }
  }
  {
    // The set is rebuilt from scratch, so a device missing from this listing stops counting as on
    // the account at once; this computer's own id is kept in it.
    auto on = on_account_.lock();
    on->clear();
    for (const auto& [id, _] : account) on->insert(id);
  }
  std::vector<std::string> changed;
  std::set<std::string> added;
  std::vector<std::string> left;
  {
    auto paired = config.paired->write();
    auto revoked = revoked_.lock();
    std::set<std::string> listed;
    for (auto& [id, device] : account) {
      listed.insert(id);
      // Our own id still goes into listed, so it is never treated as having left, but it is never
      // paired with itself.
      if (net_.is_own(id)) continue;
      // Being listed again lifts an earlier revocation.
      revoked->erase(id);
      auto it = paired->find(id);
      if (it == paired->end()) {
        (*paired)[id] = device;
        changed.push_back(id);
        added.insert(id);
        continue;
      }
      config::Paired& stored = it->second;
      if (stored.via_account) {
        if (stored != device) {
          stored = device;
          changed.push_back(id);
        }
        continue;
      }
      // A hand-paired entry takes the account's name and relay but keeps its stored since, and it
      // is written only if the result differs.
      config::Paired merged{device.name, device.relay, stored.introduced, stored.introduced, stored.since};
      if (merged != stored) {
        stored = std::move(merged);
        changed.push_back(id);
      }
    }
    // Only entries that came from the account are dropped when missing from the listing, blocked
    // ones included, and they are marked revoked; hand-paired entries stay.
    for (auto it = paired->begin(); it != paired->end();) {
      if (it->second.via_account && !listed.contains(it->first)) {
        left.push_back(it->first);
        revoked->insert(it->first);
        it = paired->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each record is read again under a fresh lock, since it may have changed or gone after the
  // write lock was let go; a record that is gone emits nothing.
  for (const auto& id : changed) {
    std::optional<config::Paired> record;
    {
      auto paired = config.paired->read();
      if (auto it = paired->find(id); it != paired->end()) record = it->second;
    }
    if (record) net_.emit(NetEvent::Paired{id, *record, added.contains(id)});
  }
  for (const auto& id : left) {
    log::info(kTarget, "{} left the account; dropping it", identity::short_(id));
    drop_introductions(id);
    remove_pending(id);
    net_.emit(NetEvent::Unpaired{id});
    net_.peers().disconnect(id);
  }
  // The dialer is woken only when something was added or changed.
  if (!changed.empty()) net_.dials().wake();
}

// Every readable id except our own is marked revoked, paired or not. Only entries that were
// introduced or came from the account are removed, so a hand-paired computer stays. Introductions
// are dropped for every readable id, our own included.
void TrustBook::account_revoked(const Shared<PairedMap>& paired, const std::vector<std::string>& ids) {
  std::vector<std::string> dropped;
  std::vector<std::string> canonical;
  {
    auto map = paired.write();
    auto revoked = revoked_.lock();
    for (const auto& raw : ids) {
      auto id = identity::canonical(raw);
      if (!id) continue;
      canonical.push_back(*id);
      if (net_.is_own(*id)) continue;
      revoked->insert(*id);
      auto it = map->find(*id);
      if (it != map->end() && (it->second.introduced || it->second.via_account)) {
        map->erase(it);
        dropped.push_back(*id);
      }
    }
  }
  for (const auto& id : dropped) {
    log::info(kTarget, "{} was taken off the account for good; dropping it", identity::short_(id));
    remove_pending(id);
    net_.emit(NetEvent::Unpaired{id});
    net_.peers().disconnect(id);
  }
  for (const auto& id : canonical) drop_introductions(id);
}

// The first check-in from an id is only stored. A later one with a newer time, from a peer that is
// not connected now, clears its dial backoff and wakes the dialer. An equal or older time is
// stored too but wakes nothing: 500 then 700 wakes, while 700 then 600 stores 600 and does nothing
// more.
void TrustBook::note_check_in(const std::string& id, uint64_t at) {
  if (net_.is_own(id)) return;
  std::optional<uint64_t> before;
  {
    auto check_ins = check_ins_.lock();
    auto [it, inserted] = check_ins->try_emplace(id, at);
    if (!inserted) {
      before = it->second;
      it->second = at;
    }
  }
  if (!before || *before >= at || net_.peers().is_connected(id)) return;
  net_.dials().clear_backoff(id);
  net_.dials().wake();
}

std::set<std::string> TrustBook::on_account() const {
  auto on = on_account_.lock();
  return std::set<std::string>(on->begin(), on->end());
}

bool TrustBook::is_on_account(const std::string& id) const { return on_account_.lock()->contains(id); }

bool TrustBook::is_revoked(const std::string& id) const { return revoked_.lock()->contains(id); }

}  // namespace marrowvane_net
