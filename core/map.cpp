/*
 * Builds the drawable network map from every computer's paths report together with the known and
 * paired devices. build first gathers every id named anywhere, merges the links reported from both
 * ends into one entry per pair, gives relayed links the relay an end reports, then makes the nodes
 * with their names and flags, sorted with this computer first. Last, it collects the flows between
 * computers, sorted and without repeats; relay_label makes each relay's short label.
 */
#include "core/map.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/config/records.h"
#include "core/identity.h"
#include "core/protocol/paths.h"
#include "core/rows.h"

namespace marrowvane_core::map {

std::string relay_label(std::string_view address) {
  std::string_view host = address;
  size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    host = address.substr(scheme + 3);
    size_t next = host.find("://");
    if (next != std::string_view::npos) host = host.substr(0, next);
  }
  // Without a slash, find gives npos and substr keeps the whole host.
  host = host.substr(0, host.find('/'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

Map build(std::string_view own_id, const std::map<std::string, protocol::Paths>& paths,
          const std::map<std::string, device::DeviceInfo>& known,
          const std::map<std::string, config::Paired>& paired) {
  // The set keeps ids sorted and unique, and this computer's id is present even when nobody
  // reported.
  std::set<std::string> ids;
  ids.emplace(own_id);
  for (const auto& [id, entry] : paired) ids.insert(id);
  for (const auto& [reporter, p] : paths) {
    ids.insert(reporter);
    for (const auto& l : p.links) ids.insert(l.id);
    // Only the optional ids that are set add a computer.
    for (const auto* o : {&p.internet_via, &p.watching, &p.driving, &p.driven_by}) {
      if (*o) ids.insert(**o);
    }
    for (const auto& w : p.watched_by) ids.insert(w);
  }

  std::map<std::pair<std::string, std::string>, Link> links;
  for (const auto& [reporter, p] : paths) {
    for (const auto& l : p.links) {
      // A link a computer reports to itself is skipped.
      if (l.id == reporter) continue;
      // The key's smaller id comes first, so reports from both ends merge into one Link with a <
      // b.
      auto key = reporter < l.id ? std::make_pair(reporter, l.id) : std::make_pair(l.id, reporter);
      auto [it, fresh] = links.try_emplace(key);
      Link& link = it->second;
      if (fresh) {
        link.a = key.first;
        link.b = key.second;
      }
      // Relayed as soon as any report says so.
      if (!link.direct) {
        // An unset value takes the report as it is, even an unset one. For example, reports of
        // true, none and then false end as false, while false then true stays false.
        link.direct = l.direct;
      } else if (*link.direct && l.direct && !*l.direct) {
        link.direct = false;
      }
      // A report without a round trip never replaces one; otherwise the smaller one wins.
      if (!link.rtt_ms) {
        link.rtt_ms = l.rtt_ms;
      } else if (l.rtt_ms) {
        link.rtt_ms = std::min(*link.rtt_ms, *l.rtt_ms);
      }
    }
  }
  std::set<std::string> linked;
  std::set<std::string> relay_urls;
  Map out;
  for (auto& [key, link] : links) {
    // Only relayed links get a relay: b's report is tried before a's, and the first end whose
    // report names a relay gives it.
    if (link.direct && !*link.direct) {
      for (const std::string* end : {&link.b, &link.a}) {
        auto it = paths.find(*end);
        if (it != paths.end() && it->second.relay) {
          link.relay = it->second.relay;
          break;
        }
      }
      // The set leaves each relay once, in address order.
      if (link.relay) relay_urls.insert(*link.relay);
    }
    linked.insert(link.a);
    linked.insert(link.b);
    // The map's key order makes out.links sorted by a, then b.
    out.links.push_back(std::move(link));
  }

  for (const std::string& id : ids) {
    Node n;
    n.id = id;
    auto k = known.find(id);
    auto p = paired.find(id);
    // The name comes from the known device, else from the paired record, else from the short form
    // of the id.
    if (k != known.end()) {
      n.name = k->second.name;
    } else if (p != paired.end()) {
      n.name = p->second.name;
    } else {
      n.name = std::string(identity::short_(id));
    }
    // Only a known device gives a platform; the others keep it empty.
    if (k != known.end()) n.platform = rows::os_label(&k->second, nullptr);
    n.me = id == own_id;
    n.linked = n.me || linked.count(id) > 0;
    n.reported = paths.count(id) > 0;
    out.nodes.push_back(std::move(n));
  }
  // The sort key puts this computer first (false sorts before true), then orders by lowercased
  // name and then by id, which breaks every tie since the ids are unique.
  std::vector<std::tuple<bool, std::string, std::string>> keys;
  std::vector<size_t> order(out.nodes.size());
  for (size_t i = 0; i < out.nodes.size(); ++i) {
    keys.emplace_back(!out.nodes[i].me, rows::lowercase(out.nodes[i].name), out.nodes[i].id);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  std::vector<Node> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(out.nodes[i]));
  out.nodes = std::move(sorted);

  for (const std::string& url : relay_urls) out.relays.push_back(Relay{url, relay_label(url)});

  // Each flow points from the computer sending to the one receiving, and a flow from a computer to
  // itself is skipped.
  for (const auto& [r, p] : paths) {
    auto add = [&](const std::string& from, const std::string& to, FlowKind kind) {
      out.flows.push_back(Flow{from, to, kind});
    };
    if (p.internet_via && *p.internet_via != r) add(r, *p.internet_via, FlowKind::Internet);
    if (p.watching && *p.watching != r) add(*p.watching, r, FlowKind::Screen);
    if (p.driving && *p.driving != r) add(r, *p.driving, FlowKind::Pointer);
    for (const auto& w : p.watched_by) {
      if (w != r) add(r, w, FlowKind::Screen);
    }
    if (p.driven_by && *p.driven_by != r) add(*p.driven_by, r, FlowKind::Pointer);
  }
  // Sorting by kind, then sender, then receiver brings repeats together for unique. For example, A
  // watching B and B listing A in watched_by both give a Screen flow from B to A, which is kept
  // once.
  auto flow_key = [](const Flow& f) { return std::tie(f.kind, f.from, f.to); };
  std::stable_sort(out.flows.begin(), out.flows.end(),
                   [&](const Flow& x, const Flow& y) { return flow_key(x) < flow_key(y); });
  out.flows.erase(std::unique(out.flows.begin(), out.flows.end()), out.flows.end());
  return out;
}

}  // namespace marrowvane_core::map
