// Joining every source about other computers into the rows of the computers list.
#include <set>

#include "core/config/records.h"
#include "core/discovery.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/rows.h"
#include "core/update.h"
#include "core/utf8.h"

namespace marrowvane_core::rows {

namespace {

// A null map counts as empty. The id is copied into a std::string because the maps use the
// default, non-transparent comparator.
template <class Map>
const typename Map::mapped_type* find(const Map* m, std::string_view id) {
  if (!m) return nullptr;
  auto it = m->find(std::string(id));
  return it == m->end() ? nullptr : &it->second;
}

template <class Set>
bool has(const Set* s, const std::string& id) {
  return s && s->count(id) > 0;
}

// One helper for both kinds of source: sets insert their elements, and maps insert their keys.
template <class Map>
void add_keys(std::set<std::string>& ids, const Map* m) {
  if (!m) return;
  for (const auto& entry : *m) {
    if constexpr (std::is_same_v<typename Map::value_type, std::string>) {
      ids.insert(entry);
    } else {
      ids.insert(entry.first);
    }
  }
}

Row build_row(const Sources& in, const std::string& id) {
  Row r;
  r.id = id;
  // The live peer record, when there is one, is preferred over the remembered one as the device
  // record.
  const device::DeviceInfo* c = find(in.peers, id);
  const device::DeviceInfo* d = c ? c : find(in.known, id);
  const config::Paired* p = find(in.paired, id);
  const auto* asking = find(in.pair_requests, id);
  const net::Asker* a = asking ? &asking->first : nullptr;
  const auto* let_in = find(in.confirming, id);
  const net::Asker* k = let_in ? &let_in->first : nullptr;
  const auto* seen = find(in.discovered, id);
  const discovery::Discovered* s = seen ? &seen->first : nullptr;
  const net::Mismatch* m = find(in.mismatched, id);

  // The first non-blank name wins; the account's name beats a remembered description.
  const std::string* candidates[] = {
      c ? &c->name : nullptr,        p && p->via_account ? &p->name : nullptr,
      d ? &d->name : nullptr,        p ? &p->name : nullptr,
      a ? &a->name : nullptr,        k ? &k->name : nullptr,
      s ? &s->name : nullptr,
  };
  const std::string* found = nullptr;
  // Names that trim to nothing are skipped, so "  " falls through to the next candidate.
  for (const std::string* cand : candidates) {
    if (cand && !utf8::trim(*cand).empty()) {
      found = cand;
      break;
    }
  }
  if (found) {
    r.name = std::string(utf8::trim(*found));
    r.named = true;
    // This applies only to a computer that is neither paired nor asking and whose name looks like
    // a paired one. "Desk" then becomes "Desk (not the Desk already paired)".
    if (!p && !a && in.paired && !in.paired->empty()) {
      for (const auto& [pid, entry] : *in.paired) {
        if (device::looks_alike(entry.name, *found)) {
          r.name = r.name + " (not the " + r.name + " already paired)";
          break;
        }
      }
    }
  } else {
    // Without a usable name, the short form of the id is shown and named stays false.
    r.name = std::string(identity::short_(id));
  }

  r.os_label = os_label(d, a && !a->os.empty() ? &a->os : nullptr);
  if (d) r.info = *d;
  if (p) r.trust = trust_for(p->via_account, p->introduced);
  r.online = c != nullptr;
  r.nearby = s != nullptr;
  // Asking takes precedence over Confirming, and Confirming over Request.
  if (a) {
    r.pending = Pending::Asking;
  } else if (k) {
    r.pending = Pending::Confirming;
  } else if (has(in.requested, id)) {
    r.pending = Pending::Request;
  }
  if (a) r.introduced_by = a->introduced_by;
  // This depends on pending and introduced_by, which are set just above, so it must come after
  // them.
  if (shows_words(r.pending, r.introduced_by)) r.words = identity::pairing_words(in.own_id, id);
  if (const Link* l = find(in.connected, id)) r.link = *l;
  if (const Refusal* f = find(in.auth_failures, id)) r.refusal = *f;
  // Last seen is kept only for computers that are not connected now.
  if (!c) {
    if (const uint64_t* t = find(in.last_seen, id)) r.last_seen = *t;
  }
  r.dropped_us = p && has(in.dropped, id);

  // A skew is recorded only while disconnected, and only when the computer is discovered on
  // another protocol or, if not discovered, has a recorded mismatch. A discovery on our own
  // protocol suppresses it even when a mismatch exists.
  if (!c && !(s && s->protocol == discovery::kProtocol) && (s || m)) {
    Skew k;
    k.theirs = s ? std::optional<uint16_t>(s->protocol) : m->protocol;
    k.ours = discovery::kProtocol;
    const std::string* account = find(in.account_versions, id);
    // The first non-blank version wins, in the order discovery, mismatch, account; the untrimmed
    // text is stored.
    const std::string* apps[] = {s ? &s->app_version : nullptr,
                                 m && m->app_version ? &*m->app_version : nullptr, account};
    for (const std::string* app : apps) {
      if (app && !utf8::trim(*app).empty()) {
        k.their_app = *app;
        break;
      }
    }
    k.our_app = std::string(in.our_version);
    r.needs_update = std::move(k);
  }
  // Set only for a connected computer, from update::is_newer on its app version and ours.
  r.older = c && update::is_newer(c->app_version, in.our_version);
  r.on_account = has(in.on_account, id);
  return r;
}

}  // namespace

// Only these six sources add computers. last_seen, connected and the other sources only annotate
// rows that already exist. The set removes duplicates.
std::vector<Row> rows(const Sources& in) {
  std::set<std::string> ids;
  add_keys(ids, in.paired);
  add_keys(ids, in.peers);
  add_keys(ids, in.discovered);
  add_keys(ids, in.requested);
  add_keys(ids, in.pair_requests);
  add_keys(ids, in.confirming);
  // Our own id, and the legacy id when there is one, never get a row.
  ids.erase(std::string(in.own_id));
  if (in.legacy_id) ids.erase(std::string(*in.legacy_id));

  std::vector<Row> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(build_row(in, id));
  sort_rows(out);
  return out;
}

}  // namespace marrowvane_core::rows
