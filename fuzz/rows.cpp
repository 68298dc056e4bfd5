// The readers of the records a window or a peer's link-test stream hands the core: whatever
// the bytes, a reader either gives a record or fails with a message, and a record it gives
// writes back to text that reads as the same record. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/cable/accessory.h"
#include "core/device.h"
#include "core/discovery.h"
#include "core/engine/engine.h"
#include "core/engine_view.h"
#include "core/history.h"
#include "core/json/json.h"
#include "core/lock_screen.h"
#include "core/net.h"
#include "core/probe.h"
#include "core/proxy/snapshot.h"
#include "core/rows.h"
#include "core/update.h"

namespace mc = marrowvane_core;
namespace json = mc::json;

namespace {

// Reads the text as T; a failure must carry a non-empty message, and a success must write back
// with json::to_text to text that reads again as a value equal to the first one.
template <class T>
void round_trip(std::string_view text) {
  auto first = json::from_text<T>(text);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  auto again = json::from_text<T>(json::to_text(*first));
  if (!again || !(*again == *first)) std::abort();
}

// Works like round_trip but with a reader and writer passed in. After writing back, it only checks
// that the written text reads again; the two values are not compared.
template <class T>
void round_trip_with(std::string_view text, mc::Result<T> (*read)(std::string_view),
                     void (*write)(json::Writer&, const T&)) {
  auto first = read(text);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  json::Writer w;
  write(w, *first);
  auto again = read(w.str());
  if (!again) std::abort();
}

// These wrappers give each type's own writer the plain function-pointer shape that round_trip_with
// takes, so the writer can be passed by address.
void write_mode(json::Writer& w, const mc::engine::Mode& m) { mc::engine_view::write_mode(w, m); }
void write_nudge(json::Writer& w, const std::optional<mc::engine::Nudge>& n) { mc::engine_view::write_nudge(w, n); }
void write_requests(json::Writer& w, const mc::net::Asker::Requests& r) { mc::net::Asker::serialize_requests(w, r); }
void write_sightings(json::Writer& w, const mc::discovery::Discovered::Sightings& s) {
  mc::discovery::Discovered::serialize_sightings(w, s);
}

}  // namespace

// The first byte, taken modulo 18, picks the type; the remaining bytes are the text. For example,
// a first byte of 20 gives 20 % 18 = 2, so the rest is read as a DeviceInfo.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick the type with, so nothing is read.
  if (size == 0) return 0;
  // The text starts after the picking byte, so it is size - 1 bytes long and may be empty.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 18) {
    case 0:
      round_trip<std::vector<mc::rows::Row>>(text);
      break;
    case 1:
      round_trip<mc::rows::Row>(text);
      break;
    case 2:
      round_trip<mc::device::DeviceInfo>(text);
      break;
    case 3:
      round_trip<std::vector<mc::device::Monitor>>(text);
      break;
    case 4:
      round_trip<mc::rows::Link>(text);
      break;
    case 5:
      round_trip<mc::rows::Skew>(text);
      break;
    case 6:
      round_trip<mc::history::Log>(text);
      break;
    case 7:
      round_trip<std::map<std::string, mc::probe::LinkTest>>(text);
      break;
    case 8:
      round_trip<mc::probe::Probe>(text);
      break;
    case 9:
      round_trip<mc::probe::Tally>(text);
      break;
    case 10:
      round_trip<mc::proxy::Snapshot>(text);
      break;
    case 11:
      round_trip<mc::lock_screen::LockScreen>(text);
      break;
    case 12:
      round_trip<mc::update::Available>(text);
      break;
    case 13:
      // Requests, Sightings, Mode and Nudge have no from_text/to_text pair used here, so each goes
      // through its own reader and writer.
      round_trip_with<mc::net::Asker::Requests>(text, &mc::net::Asker::deserialize, &write_requests);
      break;
    case 14:
      round_trip_with<mc::discovery::Discovered::Sightings>(text, &mc::discovery::Discovered::deserialize,
                                                            &write_sightings);
      break;
    case 15:
      round_trip<std::vector<mc::cable::accessory::PluggedPhone>>(text);
      break;
    case 16:
      round_trip_with<mc::engine::Mode>(text, &mc::engine_view::mode_from_text, &write_mode);
      break;
    case 17:
      round_trip_with<std::optional<mc::engine::Nudge>>(text, &mc::engine_view::nudge_from_text, &write_nudge);
      break;
  }
  // Every input returns 0; a broken round trip shows up only through std::abort.
  return 0;
}
