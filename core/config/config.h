// The settings record `Config`: everything the user can set, the computers this one knows,
// and a few values the program keeps for itself; its file config.json, the folders it lives
// in, loading, saving and the queries other parts of the program ask of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.h"
#include "core/device.h"
#include "core/error.h"
#include "core/hotkeys.h"
#include "core/layout.h"

namespace marrowvane_core::engine {
struct EngineSettings;
}  // namespace marrowvane_core::engine

namespace marrowvane_core::config {

namespace fs = std::filesystem;

// While a "hotkeys" list is read: a hotkey that read, or none for one that did not.
using Entry = std::optional<hotkeys::Hotkey>;

// The preferences synced through the user's account.
struct Prefs {
  uint64_t updated_at = 0;
  bool share_clipboard = true;
  bool share_clipboard_images = true;
  uint64_t max_clipboard_mb = 64;
  bool hide_cursor = true;
  bool swap_meta_control = false;
  bool remap_shortcuts = true;
  bool swap_scroll_direction = false;
  double pointer_speed = 1.0;
  double edge_resistance = 0.0;
  bool relative_mouse = true;
  bool scroll_invert_x = false;
  bool scroll_invert_y = false;
  double scroll_scale_x = 1.0;
  double scroll_scale_y = 1.0;
  double dim_inactive = 0.0;
  bool nudge = true;
  uint64_t switch_delay_ms = 0;
  uint64_t switch_double_tap_ms = 0;
  uint8_t dead_corners = 0;
  double dead_corner_px = 24.0;

  bool operator==(const Prefs&) const = default;
};

// One forgotten computer as the settings page lists it.
struct ForgottenRow {
  std::string id;
  std::string name;
  // Absent: no note; present and empty: a note without "by" (and every row forgotten here).
  std::optional<std::string> by;
  uint64_t forgotten_at = 0;
  bool here = false;
  bool operator==(const ForgottenRow&) const = default;
};

class Snapshot;

// The number of top-level keys of the settings record.
inline constexpr size_t kKeyCount = 74;

struct Config {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> legacy_device_id;
  std::map<std::string, Paired> paired;
  std::string relay_url;
  ::marrowvane_core::layout::Layout layout;
  std::map<std::string, device::DeviceInfo> known_devices;
  bool enabled = true;
  bool share_clipboard = true;
  bool share_clipboard_images = true;
  bool share_clipboard_files = true;
  uint64_t max_clipboard_mb = 64;
  bool share_screen = true;
  bool mirror_relayed = true;
  bool allow_blackout = false;
  bool lock_after_blackout = true;
  bool watch_window = false;
  std::map<std::string, WatchPlace> watch_places;
  ScreenDesk screen_desk = ScreenDesk::Sharpest;
  ScreenMotion screen_motion = ScreenMotion::Smooth;
  std::optional<std::string> screen_for;
  bool resume_screen = false;
  bool screen_timings = false;
  bool notifications = false;
  bool notification_toasts = true;
  bool announce_computers = false;
  std::set<std::string> notification_apps;
  Appearance appearance = Appearance::System;
  bool hide_cursor = true;
  bool swap_meta_control = false;
  bool remap_shortcuts = true;
  std::set<std::string> terminal_apps;
  bool swap_scroll_direction = false;
  double pointer_speed = 1.0;
  double edge_resistance = 0.0;
  bool share_internet = false;
  bool bluetooth_discovery = false;
  bool phones_by_cable = true;
  std::set<std::string> cable_phones;
  std::optional<std::string> internet_via;
  uint16_t proxy_port = 1080;
  bool set_system_proxy = true;
  std::vector<Forward> forwards;
  std::set<uint16_t> open_ports;
  bool relative_mouse = true;
  bool scroll_invert_x = false;
  bool scroll_invert_y = false;
  double scroll_scale_x = 1.0;
  double scroll_scale_y = 1.0;
  double dim_inactive = 0.0;
  bool nudge = true;
  std::set<std::string> no_nudge;
  uint64_t switch_delay_ms = 0;
  uint64_t switch_double_tap_ms = 0;
  // Bits: 1 top left, 2 top right, 4 bottom left, 8 bottom right.
  uint8_t dead_corners = 0;
  double dead_corner_px = 24.0;
  bool start_minimized = false;
  std::string enter_command;
  std::string exit_command;
  std::vector<::marrowvane_core::hotkeys::Hotkey> hotkeys;
  bool keep_awake = true;
  bool run_elevated = false;
  bool autostart = false;
  bool install_updates = true;
  bool detailed_log = false;
  bool crash_reports = false;
  bool labs = false;
  uint64_t prefs_updated_at = 0;
  std::set<std::string> blocked;
  std::map<std::string, uint64_t> forgotten;
  std::map<std::string, uint64_t> forgotten_here;
  std::map<std::string, net::ForgettingNote> forgotten_notes;
  std::map<std::string, uint64_t> last_seen;
  bool welcome_done = false;

  bool operator==(const Config&) const = default;

  // ---- The record and its JSON forms ----

  // Fresh settings: a new random version 4 UUID as device_id and this computer's name.
  static Config default_();
  // Appends the record as one JSON object, compact or pretty as the writer is. Numbers that
  // are not finite are written as their defaults, so that what is written always reads back.
  static void serialize(json::Writer& w, const Config& c);
  // Reads a whole settings document: an object or an array of the values in key order;
  // absent keys take fresh values.
  static Result<Config> deserialize(std::string_view text);
  // Reads the settings from a parsed JSON value, by the same rules.
  static Result<Config> deserialize_value(const json::Value& v);
  // The value form: what config.json holds, as a tree whose objects hold their keys in byte order.
  Result<json::Value> to_value() const;
  // The running settings after a window edited its copy `edited` of `base`: only the
  // top-level keys the window changed are carried over onto `running`. Fails when one of the
  // three cannot be written as a value or the merge does not read back; the caller decides.
  static Result<Config> merge_edit(const Config& base, const Config& edited, const Config& running);

  // ---- Folders ----

  // The configuration folder: MARROWVANE_CONFIG_DIR when set, else the per-user folder.
  static std::optional<fs::path> dir();
  static std::optional<fs::path> cache_dir();
  // Where received files go.
  static std::optional<fs::path> received_dir();

  // ---- Loading and saving ----

  struct LoadOptions {
    // This computer's peer id (the text of its public key) for a configuration folder;
    // unset leaves the id as it is.
    std::function<Result<std::string>(const fs::path& folder)> identity;
  };
  // The settings this run works with. Never fails: whatever is wrong, it logs it and falls
  // back on fresh settings, never writing over a file it could not read. The seal key of the
  // default folder comes from the process's keychain (keychain::current()).
  static Config load(const LoadOptions& options = {});
  // Whether config.json asks for a detailed log; read before logging exists.
  static bool wants_detailed_log();

  // Writes config.json in the configuration folder.
  Status save() const;
  // A stamped copy to be saved after the running settings are let go.
  Snapshot snapshot() const;

  // Takes on this computer's id; moves what was filed under the old id. Whether it changed.
  bool adopt_identity(std::string_view id);
  // Removes this computer's own ids from "paired". Whether it changed.
  bool drop_self_pairing();

  // config.json again, while it is guarded after failing to read at start.
  static std::optional<Config> read_again_from(const fs::path& folder);
  // Takes on settings read again, keeping what this run learnt about other computers.
  void take_on_read_again(Config read);

  // ---- Queries ----

  // Takes a synced record in; whether anything changed.
  bool apply_prefs(const Prefs& prefs);
  // The synced preferences as they stand here.
  Prefs prefs() const;
  // Marks the synced preferences as changed now.
  void touch_prefs();
  std::vector<ForgottenRow> forgotten_rows() const;
  engine::EngineSettings engine_settings() const;
  // Why a port forward cannot be kept, or none. `editing` is its index when it is one of
  // `forwards`.
  std::optional<std::string> forward_problem(const Forward& forward, std::optional<size_t> editing = {}) const;
  std::optional<std::string> proxy_port_problem(uint16_t port) const;
  // Switches off the routes through a computer: whether internet_via was cleared, and the
  // local ports of the forwards switched off.
  std::pair<bool, std::vector<uint16_t>> drop_routes_through(std::string_view id);
};

// A full copy of the settings with its stamp; a later snapshot overtakes an earlier one.
class Snapshot {
 public:
  Snapshot(Config config, uint64_t stamp) : config_(std::move(config)), stamp_(stamp) {}
  const Config& config() const { return config_; }
  uint64_t stamp() const { return stamp_; }
  Status save() const;

 private:
  Config config_;
  uint64_t stamp_;
};

// Whether a folder is the default per-user configuration folder (where the seal is used).
bool is_default_dir(const fs::path& folder);
// The host name without trailing ".local"; "My computer" when there is none.
std::string default_device_name();
// The naming rule behind default_device_name, given the host name (none when unreadable).
std::string device_name_from_host(std::optional<std::string_view> host);
// The key of a watch window's place: "{id}/{monitor}".
std::string watch_place_key(std::string_view id, uint32_t monitor);

// Writes the settings as config.json in the folder; stamp 0 is a plain save.
Status write_config(const Config& c, const fs::path& folder, uint64_t stamp);
// Lifts the guard on a file that failed to read at start.
void release_file(const fs::path& path);
// Whether config.json in the folder failed to read at start and is still guarded.
bool unreadable_at_start(const fs::path& folder);

// Set when config.json failed its seal check at load; never cleared during the run.
extern std::atomic<bool> CONFIG_DISTRUSTED;
// Set when no keychain answered at load in a folder that an earlier run sealed: config.json is
// not replaced this run. Never cleared during the run.
extern std::atomic<bool> CONFIG_HELD;

// The notes the status shows about this run's settings file.
inline constexpr std::string_view kDistrustedNote = "its file did not carry the seal Marrowvane writes on it";
inline constexpr std::string_view kHeldNote =
    "no keychain answered at start: changes to the settings are not saved this run, so that its seal still holds";
std::vector<std::string> load_notes();

namespace testing {
// Forgets every registry entry (files, stamps, written bytes) and clears the load flags.
void reset_registries();
// Whether the file is guarded as unreadable at start.
bool is_guarded(const fs::path& path);
}  // namespace testing

}  // namespace marrowvane_core::config
