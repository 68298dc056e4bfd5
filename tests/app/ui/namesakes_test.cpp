// Two computers of one name, this one and a peer both called "Desk": every text that names the
// peer carries its key, so the two can be told apart; a computer of a name of its own is named
// plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "app/ui/connected_peer.h"
#include "app/ui/sharing/sharing.h"
#include "app/ui/views/header.h"
#include "app/ui/views/setup.h"
#include "app/ui/watch/window.h"
#include "app/ui/widgets.h"
#include "core/history.h"
#include "core/identity.h"

namespace marrowvane::ui {
namespace {

namespace mc = marrowvane_core;

// kMe is this computer, kTwin the peer that shares its name "Desk", kAttic a peer with a name of
// its own; each case looks its text up by one of these ids.
const std::string kMe = "me-0123456789";
const std::string kTwin = "twin-0123456789";
const std::string kAttic = "attic-0123456789";

using marrowvane_test::computer;

// Everything the cases read is set up in one view: both peers connected and waiting to confirm the
// words, this computer's screen mirrored to the twin, the pointer on the twin in remote mode, and
// one history session per peer started at 1,000,000 ms, before the 2,000,000 ms that the helpers
// use as now.
ipc::View twins() {
  auto v = ipc::View::start();
  v.engine.local = computer(kMe, "Desk");
  v.config.device_id = kMe;
  v.config.device_name = "Desk";
  for (const auto& d : {computer(kTwin, "Desk"), computer(kAttic, "Attic")})
    marrowvane_test::add_connected_peer(v, d).pending = mc::rows::Pending::Confirming;
  v.status.mirroring = {ipc::MirrorEntry{kTwin, 0, {}}};
  v.engine.mode.kind = mc::engine::Mode::Kind::Remote;
  v.engine.mode.target = kTwin;
  auto log = std::make_shared<mc::history::Log>();
  for (const auto& [id, name] : {std::pair{kTwin, "Desk"}, std::pair{kAttic, "Attic"}}) {
    mc::history::Session s;
    s.peer = id;
    s.name = name;
    s.started = 1'000'000;
    log->sessions.push_back(s);
  }
  v.status.connection_history = ipc::Shared<mc::history::Log>(log);
  return v;
}

// The history lines are named with named_computers(v), so the twin's line can carry its key; a
// missing line returns "no line" so the comparison fails with a readable value.
std::string history_name(const ipc::View& v, const std::string& id) {
  for (const auto& l : mc::history::lines(*v.status.connection_history, std::nullopt, 2'000'000, named_computers(v)))
    if (l.peer == id) return l.name;
  return "no line";
}

// The first header chip whose text begins with start, read at now = 2,000,000 ms.
std::string chip_starting(const ipc::View& v, std::string_view start) {
  for (const auto& chip : header_chips(v, 2'000'000))
    if (chip.text.starts_with(start)) return chip.text;
  return "no chip";
}

// The first detail line of the peer's row, with the name that told_apart chooses from all rows and
// this computer's own name.
std::string row_of(const ipc::View& v, const std::string& id) {
  const auto row = std::find_if(v.rows.begin(), v.rows.end(), [&](const auto& r) { return r.id == id; });
  return widgets::row_details(*row, widgets::told_apart(v.rows, id, row->name, v.engine.local.name)).front();
}

// The name under which sharing::forward_peers lists the peer; route_through below reads
// sharing::internet_sources the same way.
std::string through(const ipc::View& v, const std::string& id) {
  for (const auto& source : sharing::forward_peers(v, v.config))
    if (source.id == id) return source.name;
  return "not listed";
}

std::string route_through(const ipc::View& v, const std::string& id) {
  for (const auto& source : sharing::internet_sources(v, v.config))
    if (source.id == id) return source.name;
  return "not listed";
}

TEST(Namesakes, APeerOfThisComputersNameCarriesItsKeyInEveryText) {
  // The form the twin is expected to take everywhere: its name, a middle dot, "key" and
  // identity::short_ of its id.
  const std::string twin = "Desk \u00b7 key " + std::string(mc::identity::short_(kTwin));
  struct Case {
    const char* where;
    std::function<std::string(const ipc::View&)> text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"connection history", [](const auto& v) { return history_name(v, kTwin); }, twin},
      {"connection history, a name of its own", [](const auto& v) { return history_name(v, kAttic); }, "Attic"},
      {"screen shared chip", [](const auto& v) { return chip_starting(v, "Screen shared with"); },
       "Screen shared with " + twin},
      {"confirming the words", [](const auto& v) { return row_of(v, kTwin); },
       "Waiting for " + twin + " to confirm the words"},
      {"confirming the words, a name of its own", [](const auto& v) { return row_of(v, kAttic); },
       "Waiting for Attic to confirm the words"},
      {"you are on", [](const auto& v) { return setup_state(v).pointer_on.value_or("none"); }, twin},
      {"watch toolbar", [](const auto& v) { return watch::watch_model(v, kTwin, {}, false).name; }, twin},
      {"forward through", [](const auto& v) { return through(v, kTwin); }, twin},
      {"forward through, a name of its own", [](const auto& v) { return through(v, kAttic); }, "Attic"},
      {"send my traffic through", [](const auto& v) { return route_through(v, kTwin); }, twin},
      {"send my traffic through, a name of its own", [](const auto& v) { return route_through(v, kAttic); }, "Attic"},
  };
  // One view serves all cases, so every text is read from the same state and each failure names
  // its case by where.
  const ipc::View v = twins();
  for (const auto& c : cases) EXPECT_EQ(c.text(v), c.expected) << c.where;
}

}  // namespace
}  // namespace marrowvane::ui
