// Two network namespaces joined by a veth pair, each with its loopback up and a default route
// into the pair: two "computers" on one private network, whose broadcasts reach only each other
// and never the machine's own networks. Needs root; `why()` says why they could not be made.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace marrowvane_test {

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

}  // namespace marrowvane_test
