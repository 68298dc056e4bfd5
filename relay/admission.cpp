#include "relay/admission.h"

#include <fmt/format.h>

namespace marrowvane_relay {

std::string address_block(const marrowvane_transport::SocketAddr& a) {
  if (!a.v6) return fmt::format("{}.{}.{}.{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
  auto group = [&](int i) { return a.ip[2 * i] << 8 | a.ip[2 * i + 1]; };
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
}

size_t Admission::held(const std::string& block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? 0 : it->second.held;
}

Admission::Verdict Admission::decide(const std::string& block) const {
  Verdict v;
  size_t held = this->held(block);
  if (held >= per_block_) {
    v.kind = Verdict::Kind::BlockFull;
    return v;
  }
  if (open_.size() < most_) return v;
  // A flood of silent connections cannot keep a computer with a key out: the oldest without a
  // proof gives way, from the newcomer's own block or from one that holds more; a newcomer still
  // proving its key is not pushed out by a block larger than its own.
  auto gives_way = [&](const std::set<uint64_t>& unproven) {
    if (unproven.empty()) return false;
    const auto& from = open_.at(*unproven.begin()).block;
    return from == block || blocks_.at(from).held > held;
  };
  const std::set<uint64_t>* candidates[] = {&unproven_, nullptr, nullptr};
  if (!by_held_.empty()) candidates[1] = &blocks_.at(by_held_.rbegin()->second).unproven;
  if (auto own = blocks_.find(block); own != blocks_.end()) candidates[2] = &own->second.unproven;
  for (const auto* unproven : candidates) {
    if (!unproven || !gives_way(*unproven)) continue;
    v.cut = *unproven->begin();
    v.cut_block = open_.at(*v.cut).block;
    return v;
  }
  v.kind = Verdict::Kind::Full;
  if (by_held_.empty()) return v;
  const auto& [largest_held, largest] = *by_held_.rbegin();
  size_t blocks = blocks_.size() + (held == 0 ? 1 : 0);
  size_t share = most_ / blocks;
  // Moving one place from the largest block to a smaller one never makes the smaller the
  // larger, so two blocks cannot take places back and forth.
  const auto& proven = blocks_.at(largest).proven;
  if (held < share && held + 1 < largest_held && !proven.empty()) {
    v.kind = Verdict::Kind::Take;
    v.cut = *proven.rbegin();
    v.cut_proven = true;
    v.cut_block = largest;
  }
  return v;
}

void Admission::opened(uint64_t id, const std::string& block) {
  if (!open_.emplace(id, Open{block, false}).second) return;
  unproven_.insert(id);
  auto& b = blocks_[block];
  b.unproven.insert(id);
  by_held_.erase({b.held, block});
  ++b.held;
  by_held_.insert({b.held, block});
}

void Admission::proven(uint64_t id) {
  auto it = open_.find(id);
  if (it == open_.end() || it->second.proven) return;
  it->second.proven = true;
  unproven_.erase(id);
  auto& b = blocks_.at(it->second.block);
  b.unproven.erase(id);
  b.proven.insert(id);
}

void Admission::closed(uint64_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  const std::string& block = it->second.block;
  auto b = blocks_.find(block);
  by_held_.erase({b->second.held, block});
  b->second.proven.erase(id);
  b->second.unproven.erase(id);
  if (--b->second.held == 0) {
    blocks_.erase(b);
  } else {
    by_held_.insert({b->second.held, block});
  }
  unproven_.erase(id);
  open_.erase(it);
}

}  // namespace marrowvane_relay
