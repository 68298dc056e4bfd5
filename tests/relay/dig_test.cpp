// The relay's DNS asked by an ordinary resolver tool: `dig` gets a published record as TXT under
// "_marrowvane.<Base32 key>.<zone>", REFUSED for names outside the zone and NXDOMAIN for a key
// that published nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "relay/server.h"
#include "transport/relay/dns.h"
#include "transport/relay/home.h"
#include "transport/relay/link.h"
#include "transport/relay/lookup.h"
#include "transport/relay/record.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::relay;

// Runs dig against the loopback server on the given port with one try and a two-second wait, and
// returns everything it printed; if popen fails the result is empty, which callers treat the same
// as no answer yet.
std::string run_dig(uint16_t port, const std::string& args) {
  std::string out;
  // Folding stderr into stdout means a failure message from dig still comes back as text that the
  // status checks below can search.
  const std::string command = fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=2 {} 2>&1", port, args);
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Output is read to the end before pclose, so the whole answer is returned even when it spans
  // several reads of 512 bytes.
  return out;
}

// `dig +short` prints a TXT answer as quoted strings of at most 255 bytes each, one record a line.
std::string joined_txt(const std::string& short_answer) {
  // Only characters inside quotes are kept, so the quotes and the spaces between split strings
  // drop out and the pieces join into one text; for example `"ab" "c\"d"` gives `abc"d`.
  std::string text;
  bool quoted = false;
  for (size_t i = 0; i < short_answer.size(); ++i) {
    char c = short_answer[i];
    // An escaped quote never reaches this test, because the backslash branch below consumes it
    // with ++i, so only real delimiters flip the quoted state.
    if (c == '"') quoted = !quoted;
    else if (quoted && c == '\\' && i + 1 < short_answer.size()) text += short_answer[++i];
    else if (quoted) text += c;
  }
  // Empty when dig printed nothing quoted, as happens before the record has been published.
  return text;
}

TEST(RelayDig, AsksTheRelaysDnsForARecord) {
  // A missing dig tool skips the test rather than failing it.
  if (std::system("command -v dig >/dev/null 2>&1") != 0) GTEST_SKIP() << "dig is not installed (bind9-dnsutils)";
  marrowvane_relay::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.stun_port.reset();
  // Port 0 gives the DNS listener a free port, read back later through dns_port().
  o.dns_port = 0;
  o.zone = "relay.example.com";
  auto server = marrowvane_relay::RelayServer::start(o).value();
  auto url = fmt::format("http://127.0.0.1:{}", server->port());

  HomeOptions home;
  home.relays = {url};
  // A fixed secret makes the key fixed, so prove below derives the same key the client publishes
  // under.
  home.secret_key.assign(32, 41);
  // One public and one private address are offered; only the public one is expected in the record
  // read back.
  home.addresses = [] {
    return std::vector<SocketAddr>{SocketAddr::parse("198.51.100.41:4100").value(),
                                   SocketAddr::parse("10.0.0.41:4100").value()};
  };
  marrowvane_core::async::Watch<HomeRelays> state;
  HomeRelayClient client(home, state, {});
  // prove with an empty challenge is used here only to obtain the public key for the secret.
  const auto key = prove(home.secret_key, Challenge{}, {}).value().key;
  const std::string name = record_name(key, "relay.example.com");
  ASSERT_EQ(name, "_marrowvane." + key_label(key) + ".relay.example.com");

  std::string answer;
  // Up to 50 tries, 100 ms apart, since the client connects and publishes on its own schedule
  // after construction.
  for (int i = 0; i < 50 && answer.empty(); ++i) {
    answer = joined_txt(run_dig(server->dns_port(), "+short TXT " + name));
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto record = read_record(answer, key);
  ASSERT_TRUE(record) << answer;
  EXPECT_EQ(record->relay, url);
  EXPECT_EQ(record->addresses, std::vector<SocketAddr>{SocketAddr::parse("198.51.100.41:4100").value()});

  // A name outside the configured zone is refused rather than looked up.
  EXPECT_NE(run_dig(server->dns_port(), "TXT _marrowvane.example.org").find("status: REFUSED"), std::string::npos);
  // A key that never published gets NXDOMAIN even though its name lies inside the zone.
  const auto stranger = prove(std::vector<uint8_t>(32, 42), Challenge{}, {}).value().key;
  EXPECT_NE(run_dig(server->dns_port(), "TXT " + record_name(stranger, "relay.example.com")).find("status: NXDOMAIN"),
            std::string::npos);
}

}  // namespace
