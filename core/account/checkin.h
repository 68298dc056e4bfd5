// The account's documents about its computers: where they lie, the device document and its
// record, the revocation notes, and the check-in that reads them and writes this computer's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/account/firestore.h"
#include "core/account/session.h"
#include "core/account/shared_state.h"
#include "core/config/records.h"
#include "core/device.h"
#include "core/layout.h"

namespace marrowvane_core::account {

namespace paths {
std::string devices(std::string_view uid);
std::string device(std::string_view uid, std::string_view id);
std::string state(std::string_view uid);
std::string state_doc(std::string_view uid, std::string_view name);
std::string revoked(std::string_view uid);
std::string revoked_note(std::string_view uid, std::string_view id);
}  // namespace paths

// A device document in memory.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string app_version;
  std::optional<std::string> platform;
  std::optional<std::string> relay;
  uint64_t seen_at = 0;
  std::optional<uint8_t> battery;
  bool charging = false;
  device::Os os = device::Os::Unknown;
  bool operator==(const DeviceRecord&) const = default;
};

// "macOS", "Windows", "Linux" or "Unknown", as the device document writes the kind.
std::string_view os_text(device::Os os);

// The record of a listed device document, or none (with a warn line) when its id names no key.
std::optional<DeviceRecord> read_device(const firestore::Doc& doc);
firestore::Fields device_fields(const DeviceRecord& r);
firestore::Fields& device_field(firestore::Fields& f, std::string_view name, std::string_view text);
// A note whose id is a key and whose `revoked_at` is a readable time stamp.
bool is_revoked_note(const firestore::Doc& doc);
// Whether this computer's stored document (none: absent) must be written again.
bool needs_check_in(const std::optional<firestore::Doc>& stored, const DeviceRecord& own);

// The next document after `from` (an index into `docs`, moved past it) that is not this
// computer's and not taken off, read as a record; none at the end.
std::optional<DeviceRecord> next_other_device(const std::vector<firestore::Doc>& docs, size_t& from,
                                              std::string_view own_id, const Revocations& cache);

struct CheckIn {
  struct Done {
    std::optional<layout::Layout> layout;
    std::vector<DeviceRecord> devices;
    std::vector<std::string> revoked;
    std::optional<Prefs> prefs;
  };
  struct TakenOff {};
  std::variant<Done, TakenOff> value;
};

// Reads the account's computers, state and (every 600 s) the taken-off list; answers TakenOff
// for this computer when it was taken off, else writes what is out of date and answers Done.
// The caller holds the session lock, which guards `cache`.
Task<Result<CheckIn>> check_in(firestore::Firestore& store, std::string token, std::string uid, DeviceRecord own,
                               Prefs prefs, layout::Layout layout, std::optional<Revocations>& cache);

namespace checkin {
// The account's computers as trusted peers, named by their name, else their platform text,
// else their operating system.
std::vector<std::pair<std::string, config::Paired>> vouched(const std::vector<DeviceRecord>& devices);
// Id to application version, leaving out blank versions.
std::map<std::string, std::string> versions(const std::vector<DeviceRecord>& devices);
}  // namespace checkin

}  // namespace marrowvane_core::account
