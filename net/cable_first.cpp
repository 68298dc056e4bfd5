/*
 * Ranks and selects the endpoint's paths by cable_rank. select skips paths without a round trip
 * time. It folds paths that are the same_as one another into one candidate holding their lowest
 * time. Then it lets cable::choose pick, given the current path's candidate. The answer is the
 * index of the winner's first listed path, or nothing when the choice stays put.
 */
#include "net/cable_first.h"

#include <vector>

#include "net/dial_book.h"
#include "net/net.h"

namespace marrowvane_net {

using marrowvane_transport::PeerPath;
using marrowvane_transport::RemoteAddr;

uint8_t cable_rank(const cable::Tethers& tethers, const PeerPath& path) {
  // Extra paths are either a relay URL, ranked 2, or the cable transport, ranked 0.
  if (path.remote.kind == RemoteAddr::Kind::Extra) return is_relay_url(path.remote.extra) ? 2 : 0;
  std::optional<IpAddr> local;
  if (path.local) local = ip_of(*path.local);
  const auto& r = path.remote.addr;
  return tethers.carries(local, SocketAddr{ip_of(r), r.port, r.scope_id}) ? 0 : 1;
}

std::optional<size_t> CableFirst::select(std::span<const PeerPath> paths, const std::optional<PeerPath>& current) const {
  std::vector<cable::Candidate> candidates;
  // The path of each candidate, as the first listed path with its address.
  std::vector<size_t> first_of;
  candidates.reserve(paths.size());
  first_of.reserve(paths.size());
  cable::with_current([&](const cable::Tethers& tethers) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const auto& p = paths[i];
      if (!p.rtt) continue;
      auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(*p.rtt);
      size_t same = 0;
      while (same < first_of.size() && !paths[first_of[same]].same_as(p)) ++same;
      if (same < first_of.size()) {
        candidates[same].rtt = std::min(candidates[same].rtt, rtt);
        continue;
      }
      uint8_t rank = cable_rank(tethers, p);
      // Only direct, non-relay addresses are marked IPv6.
      bool ipv6 = rank != 2 && p.remote.kind == RemoteAddr::Kind::Direct && p.remote.addr.v6;
      candidates.push_back({rtt, ipv6, rank});
      first_of.push_back(i);
    }
  });
  std::optional<size_t> now;
  if (current)
    for (size_t i = 0; i < first_of.size() && !now; ++i)
      if (paths[first_of[i]].same_as(*current)) now = i;
  auto chosen = cable::choose(candidates, now);
  // No change is reported as nothing, so the caller keeps its path.
  if (!chosen || chosen == now) return std::nullopt;
  return first_of[*chosen];
}

bool CableFirst::worth_waiting_for(const PeerPath& pending, const PeerPath& answered) const {
  bool better = false;
  cable::with_current(
      [&](const cable::Tethers& tethers) { better = cable_rank(tethers, pending) < cable_rank(tethers, answered); });
  return better;
}

}  // namespace marrowvane_net
