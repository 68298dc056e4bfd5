// Loading and saving config.json: the seal check at start, setting a broken file aside,
// atomic sealed writes, stamped snapshots, and taking a file on that failed to read at start.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/config/config.h"
#include "core/files.h"
#include "core/json/json.h"
#include "core/keychain.h"
#include "core/log.h"
#include "core/seal.h"

namespace marrowvane_core::config {

std::atomic<bool> CONFIG_DISTRUSTED{false};
std::atomic<bool> CONFIG_HELD{false};

std::vector<std::string> load_notes() {
  std::vector<std::string> notes;
  if (CONFIG_DISTRUSTED.load()) notes.emplace_back(kDistrustedNote);
  if (CONFIG_HELD.load()) notes.emplace_back(kHeldNote);
  return notes;
}

namespace {

constexpr std::string_view kTarget = "marrowvane_core::config";
constexpr std::string_view kSealTarget = "marrowvane_core::seal";

std::atomic<uint64_t> g_snapshot_counter{0};

struct Mtime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const Mtime&) const = default;
};

std::optional<Mtime> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Paths compare component by component.
std::string key_of(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n.string();
}

// Every write of a settings file in this process goes through here, one at a time.
struct FileRegistry {
  std::mutex mu;
  // Files that failed to read at start: never written over.
  std::set<std::string> unreadable;
  // The stamp of the last snapshot written.
  std::map<std::string, uint64_t> stamps;
  struct Written {
    std::string bytes;
    Mtime mtime;
  };
  std::map<std::string, Written> written;
};

FileRegistry& registry() {
  static FileRegistry r;
  return r;
}

void guard(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.unreadable.insert(key_of(path));
}

fs::path config_path(const fs::path& folder) { return folder / "config.json"; }

// Settings a file carries that are not believed when it was changed from outside: those
// that let another computer in or run commands.
void clear_distrusted(Config& c) {
  c.paired.clear();
  c.enter_command.clear();
  c.exit_command.clear();
  c.share_internet = false;
  c.open_ports.clear();
}

constexpr std::string_view kDistrustedText =
    "config.json was changed by something other than Marrowvane: not trusting the computers or the settings it "
    "lists; computers paired by hand need pairing again";

void distrust(Config& c) {
  log::error(kTarget, "{}", kDistrustedText);
  clear_distrusted(c);
  CONFIG_DISTRUSTED.store(true);
}

// Whether bytes read from the folder's config.json carry the folder's seal. A folder whose key
// was made at this start has nothing to compare with, and one without a seal is believed.
bool believed(const fs::path& folder, std::string_view bytes) {
  if (seal::SealKeys::state(folder) != seal::KeyState::Read) return true;
  auto key = seal::SealKeys::key_for(folder);
  if (!key) return true;
  auto text = files::read(seal::seal_path(folder));
  if (!text) return false;
  return seal::check(*key, bytes, *text);
}

// Fetches or makes the seal key of the default folder.
std::pair<seal::KeyState, std::optional<seal::Key>> fetch_key(const fs::path& folder) {
  auto kc = keychain::current();
  const std::string_view account = keychain::kConfigSealAccount;
  auto got = kc->get(keychain::kService, account);
  if (got) {
    if (auto key = seal::Key::from_bytes(got->view())) return {seal::KeyState::Read, *key};
    log::error(kSealTarget, "the config's seal key in the keychain is not one; the config is not saved this run");
    return {seal::KeyState::Failed, std::nullopt};
  }
  if (got.error().status == keychain::Status::Unavailable) {
    if (seal::ever_sealed(folder)) {
      // The keychain kept a seal here before and is only away this run (a start over SSH, or
      // before the keyring is up). An unsealed write would read as an outside edit once it is
      // back, and every pairing would be dropped: the sealed file stays as it is.
      log::warn(kSealTarget,
                "no keychain answers ({}), and config.json was sealed by an earlier run: changes made this run are "
                "not saved",
                got.error().description);
      CONFIG_HELD.store(true);
      return {seal::KeyState::Held, std::nullopt};
    }
    // Desktops without a secret service are common here; refusing to save would lose every
    // change the user makes, so the file is kept as a folder without a seal is.
    // A keychain not asked because of an earlier refusal says once what that settles.
    if (!got.error().settled)
      log::warn(kSealTarget, "no keychain answers ({}); the config is saved without a seal", got.error().description);
    return {seal::KeyState::None, std::nullopt};
  }
  if (got.error().status == keychain::Status::NotFound) {
    seal::Key key = seal::Key::random();
    auto stored = kc->set(keychain::kService, account, key.view());
    if (stored) return {seal::KeyState::Made, key};
    Error e(fmt::format("the keychain would not keep {} ({})", account, stored.error().description));
    if (seal::ever_sealed(folder)) {
      // The key that sealed this file is gone from the keychain and no new one can be kept: an
      // unsealed write would let a later start with a working keychain take on whatever the
      // file then holds, so it stays as it is until the user settles it.
      log::error(kSealTarget,
                 "{:#}, and config.json was sealed by an earlier run: changes made this run are not saved. Make a "
                 "default keyring in the desktop's passwords app, or remove {} to keep the config unsealed, then "
                 "start Marrowvane again",
                 e, seal::seal_path(folder).string());
      return {seal::KeyState::Unkept, std::nullopt};
    }
    // A keychain that answers but keeps nothing (a secret service without a default keyring,
    // common outside GNOME) is no better than none: refusing to save would lose every pairing
    // at each exit, and a folder never sealed has no seal to protect.
    log::warn(kSealTarget, "{:#}; the config is saved without a seal", e);
    return {seal::KeyState::None, std::nullopt};
  }
  Error e(fmt::format("the keychain would not give {} ({})", account, got.error().description));
  log::error(kSealTarget, "{:#}; the config is not saved this run", e);
  return {seal::KeyState::Failed, std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Saving

Status write_config(const Config& c, const fs::path& folder, uint64_t stamp) {
  const fs::path path = config_path(folder);
  const std::string key = key_of(path);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.unreadable.count(key)) return failf("{} could not be read at start, and is not written over", path.string());
  if (stamp != 0) {
    auto it = r.stamps.find(key);
    if (it != r.stamps.end() && it->second > stamp) return {};  // a later snapshot got there first
  }
  json::Writer w(true, 128);
  Config::serialize(w, c);
  std::string bytes = w.take();

  if (auto it = r.written.find(key); it != r.written.end() && it->second.bytes == bytes) {
    auto now = mtime_of(path);
    if (now && *now == it->second.mtime) {
      if (stamp != 0) r.stamps[key] = stamp;
      return {};
    }
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec));
  // Private where it can be made so; a folder that cannot (a link, another account's) still
  // takes the file, itself private.
  static_cast<void>(files::ensure_private_folder(folder));
  // Another process (a second copy, a window) may save the same folder: the seal and the
  // file it vouches for are replaced as one step. Where locks are not supported the write
  // goes on without.
  auto folder_lock = files::FolderLock::take(folder);
  files::WriteOptions options;
  // The seal goes first: a run that stops before the rename leaves the old file beside a seal
  // whose second line still vouches for it.
  options.before_rename = [&]() { return seal::seal_config(folder, bytes); };
  // The settings name this user's computers and keys: theirs alone, like the key file.
  options.mode = 0600;
  if (auto s = files::write_atomic_steps(path, bytes, options); !s) return fail(std::move(s.error().error));

  if (auto m = mtime_of(path)) r.written[key] = FileRegistry::Written{std::move(bytes), *m};
  else r.written.erase(key);
  if (stamp != 0) r.stamps[key] = stamp;
  return {};
}

Status Config::save() const {
  auto folder = dir();
  if (!folder) return fail("no config directory available");
  return write_config(*this, *folder, 0);
}

Snapshot Config::snapshot() const { return Snapshot(*this, g_snapshot_counter.fetch_add(1) + 1); }

Status Snapshot::save() const {
  auto folder = Config::dir();
  if (!folder) return fail("no config directory available");
  return write_config(config_, *folder, stamp_);
}

void release_file(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const std::string key = key_of(path);
  if (r.unreadable.erase(key) == 0) return;
  // Snapshots taken while the file was guarded hold the defaults of that time: none of them
  // may overwrite the settings just taken on.
  uint64_t floor = g_snapshot_counter.load() + 1;
  auto& stamp = r.stamps[key];
  stamp = std::max(stamp, floor);
}

// ---------------------------------------------------------------------------------------------
// Loading

Config Config::load(const LoadOptions& options) {
  auto folder_opt = dir();
  if (!folder_opt) return default_();
  const fs::path folder = *folder_opt;
  const fs::path path = config_path(folder);

  seal::KeyState state = seal::KeyState::None;
  std::optional<seal::Key> key;
  if (is_default_dir(folder)) std::tie(state, key) = fetch_key(folder);
  seal::SealKeys::register_folder(folder, state, key);
  // Temporary files of saves that died with their process.
  files::remove_stale_temps(path);
  files::remove_stale_temps(seal::seal_path(folder));

  Config c;
  auto bytes = files::read_with_retry(path);
  if (!bytes && bytes.error().kind() == ErrorKind::NotFound) {
    c = default_();
    if (auto s = write_config(c, folder, 0); !s) log::warn(kTarget, "could not write initial config: {}", s.error());
  } else if (!bytes) {
    log::error(kTarget, "config at {} could not be read ({:#}); running with defaults and leaving it untouched",
               path.string(), bytes.error());
    guard(path);
    c = default_();
  } else {
    bool trusted = believed(folder, *bytes);
    if (state == seal::KeyState::Made && key) {
      // A new key takes on the file as it stands.
      auto folder_lock = files::FolderLock::take(folder);
      if (auto s = seal::write_seal(folder, *key, *bytes); !s)
        log::warn(kSealTarget, "could not seal the config: {:#}", s.error());
    }
    auto parsed = deserialize(*bytes);
    if (parsed) {
      c = std::move(*parsed);
    } else {
      fs::path wanted = path;
      wanted.replace_extension("json.broken");
      auto moved = files::set_aside(path, wanted);
      if (moved) {
        log::warn(kTarget, "config at {} is unreadable ({}); starting fresh, the old file is at {}", path.string(),
                  parsed.error(), moved->string());
      } else {
        log::error(kTarget,
                   "config at {} is unreadable ({}) and could not be moved aside ({}); running with defaults and "
                   "leaving it untouched",
                   path.string(), parsed.error(), moved.error());
        guard(path);
      }
      c = default_();
    }
    if (!trusted) {
      distrust(c);
      if (auto s = write_config(c, folder, 0); !s)
        log::warn(kTarget, "could not save the config without what was not believed: {:#}", s.error());
    }
  }

  if (!options.identity) return c;
  auto id = options.identity(folder);
  if (!id) {
    log::error(kTarget, "no usable key file: {:#}", id.error());
    return c;
  }
  bool changed = c.adopt_identity(*id);
  changed = c.drop_self_pairing() || changed;
  if (changed) {
    if (auto s = write_config(c, folder, 0); !s) log::warn(kTarget, "could not save migrated config: {:#}", s.error());
  }
  return c;
}

bool Config::wants_detailed_log() {
  auto folder = dir();
  if (!folder) return false;
  auto bytes = files::read(config_path(*folder));
  if (!bytes) return false;
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return false;
  const json::Value* d = v->find("detailed_log");
  return d && d->is_bool() && d->as_bool();
}

bool Config::adopt_identity(std::string_view id) {
  if (device_id == id) return false;
  std::string old = std::exchange(device_id, std::string(id));
  if (old.empty()) return true;
  if (auto node = layout.positions.extract(old)) {
    node.key() = device_id;
    layout.positions.insert_or_assign(device_id, node.mapped());
  }
  if (auto node = known_devices.extract(old)) {
    node.mapped().id = device_id;
    known_devices.insert_or_assign(device_id, std::move(node.mapped()));
  }
  legacy_device_id = std::move(old);
  return true;
}

bool Config::drop_self_pairing() {
  bool changed = false;
  for (const std::optional<std::string>& id : {std::optional<std::string>(device_id), legacy_device_id}) {
    if (!id || id->empty()) continue;
    if (paired.erase(*id)) {
      log::info(kTarget, "dropping this computer from its own trust group");
      changed = true;
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------------------------
// Reading again a file that failed to read at start

std::optional<Config> Config::read_again_from(const fs::path& folder) {
  const fs::path path = config_path(folder);
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.unreadable.count(key_of(path))) return std::nullopt;
  }
  auto bytes = files::read(path);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::NotFound) {
      log::info(kTarget, "{} has gone since it could not be read at start; this run's settings are saved again",
                path.string());
      release_file(path);
    }
    return std::nullopt;
  }
  auto parsed = deserialize(*bytes);
  if (!parsed) return std::nullopt;
  // The file gets the same check as at start: one edited from outside while it was
  // unreadable must not bring in computers or commands.
  if (!believed(folder, *bytes)) distrust(*parsed);
  return std::move(*parsed);
}

bool unreadable_at_start(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.unreadable.count(key_of(config_path(folder))) > 0;
}

void Config::take_on_read_again(Config read) {
  auto folder = dir();
  if (!folder) return;
  read.adopt_identity(device_id);

  std::set<std::string> ids;
  for (const auto& [id, _] : paired) ids.insert(id);
  ids.insert(blocked.begin(), blocked.end());
  for (const auto& [id, _] : forgotten) ids.insert(id);
  for (const auto& [id, _] : forgotten_here) ids.insert(id);
  for (const auto& [id, _] : forgotten_notes) ids.insert(id);
  // For every computer this run knows, its standing is this run's.
  for (const auto& id : ids) {
    read.paired.erase(id);
    read.blocked.erase(id);
    read.forgotten.erase(id);
    read.forgotten_here.erase(id);
    read.forgotten_notes.erase(id);
  }
  read.paired.merge(paired);
  read.blocked.merge(blocked);
  read.forgotten.merge(forgotten);
  read.forgotten_here.merge(forgotten_here);
  read.forgotten_notes.merge(forgotten_notes);
  for (auto& [id, d] : known_devices) read.known_devices.insert_or_assign(id, std::move(d));
  for (const auto& [id, pos] : layout.positions) read.layout.positions.emplace(id, pos);
  read.cable_phones.merge(cable_phones);
  read.drop_self_pairing();
  *this = std::move(read);
  release_file(config_path(*folder));
}

// ---------------------------------------------------------------------------------------------

namespace testing {

void reset_registries() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.unreadable.clear();
  r.stamps.clear();
  r.written.clear();
  CONFIG_DISTRUSTED.store(false);
  CONFIG_HELD.store(false);
}

bool is_guarded(const fs::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.unreadable.count(key_of(path)) > 0;
}

}  // namespace testing

}  // namespace marrowvane_core::config
