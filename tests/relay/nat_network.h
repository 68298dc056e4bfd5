// A small internet in network namespaces: an "internet" namespace (where a relay runs, at
// 20.0.0.1), two home routers and one computer behind each. Each router masquerades its LAN
// behind its outside address and, as home routers do, drops new flows arriving from outside
// unless a port mapping lets them in. A router may also run miniupnpd, which serves UPnP IGD,
// NAT-PMP and PCP on its LAN side. Needs root; `why()` says why it could not be made.
//
//   peer a 192.168.1.2 ── 192.168.1.1 router a 20.1.0.2 ── 20.1.0.1 internet 20.0.0.1
//   peer b 192.168.2.2 ── 192.168.2.1 router b 20.2.0.2 ── 20.2.0.1 ┘
//
// The outside addresses are not private or reserved ones: miniupnpd refuses to forward behind
// such ("Port forwarding is impossible").
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/children.h"

namespace marrowvane_test {

class NatNetwork {
 public:
  enum Side { A = 0, B = 1 };

  explicit NatNetwork(const std::string& prefix) {
    const std::string tag = std::to_string(::getpid());
    inet_ = prefix + "i" + tag;
    for (int s : {A, B}) {
      router_[s] = prefix + (s == A ? "ra" : "rb") + tag;
      peer_[s] = prefix + (s == A ? "pa" : "pb") + tag;
    }
    if (::geteuid() != 0) {
      why_ = "network namespaces need root here";
      return;
    }
    for (const auto* ns : {&inet_, &router_[A], &router_[B], &peer_[A], &peer_[B]}) {
      if (sh("ip netns add " + *ns) != 0) {
        why_ = "network namespaces cannot be made here (ip netns add failed)";
        return;
      }
      made_.push_back(*ns);
      sh("ip -n " + *ns + " link set lo up");
    }
    std::string script = in(inet_, "ip addr add 20.0.0.1/32 dev lo") + " && " +
                         in(inet_, "sysctl -qw net.ipv4.ip_forward=1");
    for (int s : {A, B}) {
      const std::string n = std::to_string(s + 1);
      script += " && ip link add up" + n + " netns " + inet_ + " type veth peer name outer netns " + router_[s] +
                " && ip link add lan netns " + router_[s] + " type veth peer name eth0 netns " + peer_[s] + " && " +
                in(inet_, "ip addr add 20." + n + ".0.1/24 dev up" + n) + " && " + in(inet_, "ip link set up" + n + " up") +
                " && " + in(router_[s], "ip addr add 20." + n + ".0.2/24 dev outer") + " && " +
                in(router_[s], "ip addr add 192.168." + n + ".1/24 dev lan") + " && " +
                in(router_[s], "ip link set outer up") + " && " + in(router_[s], "ip link set lan up") + " && " +
                in(router_[s], "ip route add default via 20." + n + ".0.1") + " && " +
                in(router_[s], "sysctl -qw net.ipv4.ip_forward=1") + " && " +
                in(peer_[s], "ip addr add 192.168." + n + ".2/24 dev eth0") + " && " +
                in(peer_[s], "ip link set eth0 up") + " && " +
                in(peer_[s], "ip route add default via 192.168." + n + ".1");
    }
    if (sh(script) != 0) {
      why_ = "the namespaces could not be linked";
      return;
    }
    for (int s : {A, B}) {
      if (!firewall(s)) {
        why_ = "the routers' nftables rules could not be loaded (is nftables installed?)";
        return;
      }
    }
  }

  ~NatNetwork() {
    for (int s : {A, B}) stop_mapping_router(static_cast<Side>(s));
    for (const auto& ns : made_) sh("ip netns del " + ns);
  }
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& inet() const { return inet_; }
  const std::string& router(Side s) const { return router_[s]; }
  const std::string& peer(Side s) const { return peer_[s]; }
  static std::string outside_address(Side s) { return s == A ? "20.1.0.2" : "20.2.0.2"; }

  // Runs `body` on a thread of its own inside namespace `ns` (threads it starts stay there) and
  // waits for it.
  static void run_in(const std::string& ns, const std::function<void()>& body) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      body();
    });
    t.join();
  }

  // Starts miniupnpd on router `s`, serving UPnP IGD, NAT-PMP and PCP to its LAN, and waits until
  // it answers on the NAT-PMP/PCP port. False when it did not start.
  bool start_mapping_router(Side s, const std::string& folder) {
    const std::string conf = folder + "/miniupnpd-" + std::to_string(s) + ".conf";
    std::ofstream(conf) << "ext_ifname=outer\n"
                           "listening_ip=lan\n"
                           "port=5000\n"
                           "enable_natpmp=yes\n"
                           "enable_upnp=yes\n"
                           "secure_mode=yes\n"
                           "system_uptime=no\n"
                           "min_lifetime=1\n"
                           "max_lifetime=86400\n"
                           "upnp_table_name=filter\n"
                           "upnp_nat_table_name=filter\n"
                           "upnp_forward_chain=miniupnpd\n"
                           "upnp_nat_chain=prerouting_miniupnpd\n"
                           "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                           "uuid=3b5a6e1c-6c55-4d3e-9a8e-0000000000"
                        << (10 + s)
                        << "\n"
                           "allow 1024-65535 192.168.0.0/16 1024-65535\n"
                           "deny 0-65535 0.0.0.0/0 0-65535\n";
    const std::string log = folder + "/miniupnpd-" + std::to_string(s) + ".log";
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      marrowvane_test::end_with_parent(parent);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execlp("ip", "ip", "netns", "exec", router_[s].c_str(), "/usr/sbin/miniupnpd", "-f", conf.c_str(), "-d", "-P",
               (folder + "/miniupnpd-" + std::to_string(s) + ".pid").c_str(), nullptr);
      ::_exit(127);
    }
    if (pid < 0) return false;
    mapping_router_[s] = pid;
    for (int i = 0; i < 100; ++i) {
      if (sh(in(router_[s], "ss -Hlun sport = :5351") + " | grep -q 5351") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop_mapping_router(Side s) {
    if (mapping_router_[s] <= 0) return;
    ::kill(mapping_router_[s], SIGTERM);
    ::waitpid(mapping_router_[s], nullptr, 0);
    mapping_router_[s] = 0;
  }

  // What the router forwards from outside now (miniupnpd's DNAT rules).
  std::string forwarding_rules(Side s) const { return output(in(router_[s], "nft list chain inet filter prerouting_miniupnpd")); }

  // The router's outside address moves to `address` (in 20.<side>.0.0/24), as when an ISP gives
  // a new one: the new address comes, the old one goes (and with it the flows masqueraded
  // behind it), the default route stays.
  bool change_outside_address(Side s, const std::string& address) {
    const std::string n = std::to_string(s + 1);
    const std::string old = output(in(router_[s], "ip -4 -o addr show dev outer") );
    auto at = old.find("inet ");
    if (at == std::string::npos) return false;
    const std::string current = old.substr(at + 5, old.find(' ', at + 5) - at - 5);
    return sh(in(router_[s], "sysctl -qw net.ipv4.conf.outer.promote_secondaries=1") + " && " +
              "printf 'addr add " + address + "/24 dev outer\\naddr del " + current +
              " dev outer\\nroute replace default via 20." + n + ".0.1\\n' | ip -n " + router_[s] + " -batch -") == 0;
  }

  // The router picks a random outside port for every new flow (a symmetric NAT), so an address
  // learned from one server is useless to any other.
  bool make_symmetric(Side s) {
    return sh(in(router_[s], "nft flush chain inet filter postrouting") + " && " +
              in(router_[s], "nft add rule inet filter postrouting jump postrouting_miniupnpd") + " && " +
              in(router_[s], "nft add rule inet filter postrouting oifname outer masquerade fully-random")) == 0;
  }
  // The router drops UDP to and from `address` (on: from now on; off: no more), as a link that
  // stops carrying one kind of traffic.
  bool cut_udp(Side s, const std::string& address, bool on) {
    if (!on) return sh(in(router_[s], "nft flush chain inet filter cut")) == 0;
    return sh(in(router_[s], "nft add chain inet filter cut '{ type filter hook forward priority -10; policy accept; }'") +
              " && " + in(router_[s], "nft add rule inet filter cut ip daddr " + address + " meta l4proto udp drop") +
              " && " + in(router_[s], "nft add rule inet filter cut ip saddr " + address + " meta l4proto udp drop")) == 0;
  }
  // UDP packets counted since count_udp began.
  uint64_t udp_counted(Side s) const {
    auto text = output(in(router_[s], "nft list chain inet filter count"));
    uint64_t total = 0;
    for (size_t at = text.find("packets "); at != std::string::npos; at = text.find("packets ", at + 8))
      total += std::strtoull(text.c_str() + at + 8, nullptr, 10);
    return total;
  }
  // Starts counting UDP between the router's LAN and `address`.
  bool count_udp(Side s, const std::string& address) {
    return sh(in(router_[s], "nft add chain inet filter count '{ type filter hook forward priority -20; policy accept; }'") +
              " && " + in(router_[s], "nft add rule inet filter count ip daddr " + address + " meta l4proto udp counter") +
              " && " + in(router_[s], "nft add rule inet filter count ip saddr " + address + " meta l4proto udp counter")) == 0;
  }

  static int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  static std::string output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

 private:
  static std::string in(const std::string& ns, const std::string& cmd) { return "ip netns exec " + ns + " " + cmd; }

  // A home router's rules: masquerade out, drop what is new from outside unless mapped. The
  // chains miniupnpd fills are made here (its packaged set-up script does not work).
  bool firewall(int s) {
    const std::string rules =
        "table inet filter {\n"
        "  chain miniupnpd {}\n"
        "  chain prerouting_miniupnpd {}\n"
        "  chain postrouting_miniupnpd {}\n"
        "  chain input { type filter hook input priority 0; policy accept; iifname \"outer\" ct state new drop; }\n"
        "  chain forward { type filter hook forward priority 0; policy accept;\n"
        "    iifname \"outer\" jump miniupnpd; iifname \"outer\" ct state new drop; }\n"
        "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
        "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
        "    jump postrouting_miniupnpd; oifname \"outer\" masquerade; }\n"
        "}\n";
    const std::string file = "/tmp/" + router_[s] + ".nft";
    std::ofstream(file) << rules;
    int r = sh(in(router_[s], "nft -f " + file));
    std::remove(file.c_str());
    return r == 0;
  }

  std::string inet_, router_[2], peer_[2], why_;
  std::vector<std::string> made_;
  pid_t mapping_router_[2] = {0, 0};
};

}  // namespace marrowvane_test
