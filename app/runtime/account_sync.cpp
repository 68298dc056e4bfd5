/*
 * Picks the spacing of sync passes from the paired list: the shorter one as soon as any computer
 * paired through the account is not connected.
 */
#include "app/runtime/account_sync.h"

#include "app/runtime/state.h"

namespace marrowvane::runtime::account_sync {

std::chrono::seconds spacing(SharedState& s) {
  auto paired = s.paired->read();
  for (const auto& [id, p] : *paired)
    if (p.via_account && !(s.net && s.net->peers().is_connected(id))) return kSyncWhileMissing;
  return kSyncOtherwise;
}

}  // namespace marrowvane::runtime::account_sync
