// Rosters, forgotten lists, unpairings and sightings from several made-up peers, in any order
// and at any pace, checking that what the network object remembers stays within its bounds and
// that this computer never ends up paired with or forgetting itself.
// A run is costly by design, about a dozen inputs a second in the instrumented -O0 build: one
// input is up to 24 steps, each of which may bring hundreds of ids that are checked against
// every list, and the lists start at their caps so that eviction is reached. Fewer or shorter
// steps searched faster but no longer reached the caps; the coverage that matters here is the
// bookkeeping at the bounds, which a few thousand inputs reach.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"

namespace {

using namespace marrowvane_core;
using marrowvane_net::Net;
using marrowvane_net::DialBook;
using marrowvane_net::TrustBook;

struct Reader {
  std::span<const uint8_t> data;
  size_t at = 0;
  bool done() const { return at >= data.size(); }
  uint8_t byte() { return done() ? 0 : data[at++]; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
};

constexpr size_t kIds = 320;

// Valid peer ids from fixed seeds, so that runs repeat.
const std::vector<std::string>& ids() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < kIds + 1; ++i) {
      std::array<uint8_t, 32> seed{};
      seed[0] = static_cast<uint8_t>(i);
      seed[1] = static_cast<uint8_t>(i >> 8);
      seed[31] = 0x5A;
      out.push_back(identity::Identity::from_secret_key(seed).id());
    }
    return out;
  }();
  return list;
}

// An id as a peer might send it: one of the pool (the last is this computer), upper-cased,
// or junk.
std::string some_id(Reader& r) {
  uint16_t n = r.u16();
  if (n % 17 == 16) return "not-an-id-" + std::to_string(n);
  std::string id = ids()[n % ids().size()];
  if (n % 13 == 12)
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

#define CHECK(cond)                                      \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "broken: %s\n", #cond);       \
      std::abort();                                      \
    }                                                    \
  } while (0)

// This computer's key, made once.
const identity::Identity& own_key() {
  static const identity::Identity key = [] {
    auto seed = std::array<uint8_t, 32>{};
    seed[0] = static_cast<uint8_t>(kIds);
    seed[1] = static_cast<uint8_t>(kIds >> 8);
    seed[31] = 0x5A;
    return identity::Identity::from_secret_key(seed);
  }();
  return key;
}

// Each step may bring hundreds of ids, each checked against every list: a few dozen steps an
// input keep the fuzzer searching many inputs rather than replaying a few long ones.
constexpr size_t kMostSteps = 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static clock::ManualClock manual;
  clock::set_current(&manual);
  log::set_filter("off");
  Reader r{{data, size}};
  marrowvane_net::NetConfig config{own_key()};
  auto [events, events_in] = async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
  auto n = Net::new_(config.secret_key.public_key(), std::nullopt, events);
  const std::string& self = n->id();
  // A few trusted peers to speak.
  std::vector<std::string> peers;
  for (size_t i = 0; i < 4; ++i) {
    peers.push_back(ids()[i]);
    (*config.paired->write())[ids()[i]] = config::Paired{"peer", std::nullopt, i % 2 == 0, false, 1};
  }
  std::set<std::string> ever_paired;
  for (size_t step = 0; step < kMostSteps && !r.done(); ++step) {
    uint8_t op = r.byte();
    const std::string& from = peers[op >> 6];
    switch (op % 8) {
      case 0: {  // a roster
        std::vector<protocol::RosterEntry> roster;
        for (size_t k = r.byte() % 80; k > 0 && !r.done(); --k)
          roster.push_back({some_id(r), std::string(r.byte() % 8, 'n'), std::nullopt, uint64_t{r.u16()} * 1'000'000'000});
        n->trust().adopt_roster(config, from, std::move(roster));
        break;
      }
      case 1: {  // a forgotten list
        std::vector<protocol::Forgotten> list;
        for (size_t k = r.u16() % 400; k > 0 && !r.done(); --k)
          list.push_back({some_id(r), uint64_t{r.u16()} * 100'000'000});
        n->trust().apply_forgotten(*config.paired, from, std::move(list));
        break;
      }
      case 2:  // an unpairing
        n->trust().on_unpaired(*config.paired, from, some_id(r));
        break;
      case 3: {  // a sighting
        discovery::Discovered d;
        auto id = identity::canonical(some_id(r));
        if (!id) break;
        d.id = *id;
        d.addr.ip = net::IpAddr::v4({192, 168, 0, r.byte()});
        d.addr.port = r.byte();
        d.protocol = r.byte() % 2 ? 4 : 3;
        n->dials().note_sighting(*config.paired, d);
        break;
      }
      case 4:  // time passes
        manual.advance(std::chrono::milliseconds(uint64_t{r.u16()} * 20));
        n->trust().withdraw_lapsed_introductions(clock::now());
        break;
      case 5:  // the user answers
        n->trust().answer_request(config, some_id(r), static_cast<marrowvane_net::Answer>(r.byte() % 3));
        break;
      case 6:  // forgetting here, or undoing one
        if (r.byte() % 2) n->trust().unpair(*config.paired, some_id(r), r.byte() % 2);
        else n->trust().undo_forgetting(*config.paired, some_id(r));
        break;
      case 7: {  // lists at their cap, as an earlier run saved them: what comes next evicts
        if (step != 0) break;  // the saved lists are read at the start, before anything happens
        std::map<std::string, uint64_t> full;
        const size_t first = r.byte();
        for (size_t k = 0; k < TrustBook::kForgottenCap; ++k)
          full[ids()[(first + k) % kIds]] = uint64_t{k} * 1'000'000'000;
        if (r.byte() % 2) n->trust().load_forgotten(std::move(full));
        else n->trust().load_forgotten_here(std::move(full));
        break;
      }
    }
    async::Receiver<marrowvane_net::NetEvent>& in = events_in;
    while (in.try_recv()) {
    }
    // Each list is a copy: taken once a step, not once for each check.
    const auto forgotten = n->trust().forgotten();
    const auto forgotten_here = n->trust().forgotten_here();
    CHECK(forgotten.size() <= TrustBook::kForgottenCap);
    CHECK(forgotten_here.size() <= TrustBook::kForgottenCap);
    CHECK(!forgotten.contains(self) && !forgotten_here.contains(self));
    CHECK(!config.paired->read()->contains(self));
    CHECK(n->trust().introductions().size() <= TrustBook::kAsksInAll);
    // A voucher brings in at most 16 new introductions; renewing one another computer made
    // counts for it too, so only the total is a hard bound.
    for (const auto& p : peers) CHECK(n->trust().introductions_by(p) <= TrustBook::kAsksInAll);
    // Strangers are bounded when they are added: a computer unpaired since may count as one
    // now, but those never paired stay within the caps.
    {
      auto paired = config.paired->read();
      for (const auto& [id, _] : *paired) ever_paired.insert(id);
    }
    size_t strangers = 0;
    for (const auto& id : n->dials().sighted()) strangers += !ever_paired.contains(id);
    CHECK(strangers <= DialBook::kUnpairedSighted);
    size_t odd = 0;
    for (const auto& [id, _] : n->dials().mismatched()) odd += !ever_paired.contains(id);
    CHECK(odd <= DialBook::kUnpairedMismatches);
    for (const auto& [id, note] : n->trust().forgotten_notes())
      CHECK(forgotten.contains(id) || forgotten_here.contains(id));
  }
  clock::set_current(nullptr);
  return 0;
}
