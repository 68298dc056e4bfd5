// Two network namespaces joined by a veth pair, each with its loopback up and a default route
// into the pair: two "computers" on one private network, whose broadcasts reach only each other
// and never the machine's own networks. Needs root; `why()` says why they could not be made.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace marrowvane_test {

// A link's IPv6 address is tentative for a second or two after it comes up, and its settling
// then reads to the programs as a change of network, which has them prove every session: on a
// busy machine a proof can miss its time and end a session in the middle of a test. The links of
// a test's namespaces are settled from the start, as a computer's network long is when the
// program starts; tests of a changing network change it themselves.
inline void settle_addresses_at_once(const std::string& ns) {
  (void)std::system(("ip netns exec " + ns +
                     " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 >/dev/null 2>&1")
                        .c_str());
}

class NamespacePair {
 public:
  // `net` is the first three numbers of a /24 network, e.g. "10.79.0"; the two ends get .1 and .2.
  NamespacePair(const std::string& prefix, const std::string& net) {
    const std::string tag = std::to_string(::getpid());
    a_ = prefix + "a" + tag;
    b_ = prefix + "b" + tag;
    address_a_ = net + ".1";
    address_b_ = net + ".2";
    if (::geteuid() != 0) {
      why_ = "network namespaces need root here";
      return;
    }
    if (sh("ip netns add " + a_) != 0) {
      why_ = "network namespaces cannot be made here (ip netns add failed)";
      return;
    }
    made_a_ = true;
    if (sh("ip netns add " + b_) != 0) {
      why_ = "a second network namespace cannot be made here";
      return;
    }
    made_b_ = true;
    settle_addresses_at_once(a_);
    settle_addresses_at_once(b_);
    link_a_ = "v" + prefix + "a" + tag;
    link_b_ = "v" + prefix + "b" + tag;
    const std::string &va = link_a_, &vb = link_b_;
    const std::string in_a = "ip -n " + a_ + " ", in_b = "ip -n " + b_ + " ";
    const int linked = sh("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_ +
                          " && " + in_a + "addr add " + address_a_ + "/24 dev " + va + " && " + in_b + "addr add " +
                          address_b_ + "/24 dev " + vb + " && " + in_a + "link set " + va + " up && " + in_b +
                          "link set " + vb + " up && " + in_a + "link set lo up && " + in_b + "link set lo up && " +
                          in_a + "route add default dev " + va + " && " + in_b + "route add default dev " + vb);
    if (linked != 0) why_ = "the two network namespaces could not be joined by a veth pair";
  }
  ~NamespacePair() {
    if (made_a_) sh("ip netns del " + a_);
    if (made_b_) sh("ip netns del " + b_);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // The namespaces' names under /run/netns.
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& address_a() const { return address_a_; }
  const std::string& address_b() const { return address_b_; }
  // The two ends of the veth pair, in namespace a and in namespace b.
  const std::string& link_a() const { return link_a_; }
  const std::string& link_b() const { return link_b_; }
  // Caps what namespace a sends over the pair at `rate` (tc's form, e.g. "32mbit"), so that a test
  // knows how long a send to b takes at the least, however fast the machine; 0 when it took.
  int limit_a_to(const std::string& rate) const {
    return sh("tc -n " + a_ + " qdisc replace dev " + link_a_ + " root tbf rate " + rate + " burst 64kb latency 200ms");
  }

 private:
  static int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

  std::string a_, b_, address_a_, address_b_, link_a_, link_b_, why_;
  bool made_a_ = false, made_b_ = false;
};

// Three network namespaces in a row, a–b–c: b is joined to a by one veth pair and to c by
// another, each pair a private /24 network of its own, and a and c have no way to each other.
// Needs root; `why()` says why they could not be made.
class NamespaceRow {
 public:
  // `net_ab` and `net_bc` are the first three numbers of the two /24 networks; b is .2 on the first
  // and .1 on the second.
  NamespaceRow(const std::string& prefix, const std::string& net_ab, const std::string& net_bc) {
    const std::string tag = std::to_string(::getpid());
    for (char end : {'a', 'b', 'c'}) names_.push_back(prefix + end + tag);
    if (::geteuid() != 0) {
      why_ = "network namespaces need root here";
      return;
    }
    for (const auto& name : names_) {
      if (sh("ip netns add " + name) != 0) {
        why_ = "network namespaces cannot be made here (ip netns add failed)";
        return;
      }
      ++made_;
      settle_addresses_at_once(name);
      sh("ip -n " + name + " link set lo up");
    }
    if (!join(names_[0], names_[1], "v" + prefix + "ab" + tag, "v" + prefix + "ba" + tag, net_ab) ||
        !join(names_[1], names_[2], "v" + prefix + "bc" + tag, "v" + prefix + "cb" + tag, net_bc))
      why_ = "the network namespaces could not be joined by veth pairs";
    // The two ends go out only through b, as the pair's computers do.
    else if (sh("ip -n " + names_[0] + " route add default dev v" + prefix + "ab" + tag) != 0 ||
             sh("ip -n " + names_[2] + " route add default dev v" + prefix + "cb" + tag) != 0)
      why_ = "the ends of the row could not be given their routes";
  }
  ~NamespaceRow() {
    for (size_t i = 0; i < made_; ++i) sh("ip netns del " + names_[i]);
  }
  NamespaceRow(const NamespaceRow&) = delete;
  NamespaceRow& operator=(const NamespaceRow&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& a() const { return names_[0]; }
  const std::string& b() const { return names_[1]; }
  const std::string& c() const { return names_[2]; }

 private:
  static int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  // One veth pair between two namespaces; the first end is .1 and the second .2 of `net`. The
  // route to each network goes by its own link, so b reaches both.
  static bool join(const std::string& x, const std::string& y, const std::string& vx, const std::string& vy,
                   const std::string& net) {
    const std::string in_x = "ip -n " + x + " ", in_y = "ip -n " + y + " ";
    return sh("ip link add " + vx + " netns " + x + " type veth peer name " + vy + " netns " + y + " && " + in_x +
              "addr add " + net + ".1/24 dev " + vx + " && " + in_y + "addr add " + net + ".2/24 dev " + vy + " && " +
              in_x + "link set " + vx + " up && " + in_y + "link set " + vy + " up") == 0;
  }

  std::vector<std::string> names_;
  size_t made_ = 0;
  std::string why_;
};

}  // namespace marrowvane_test
