/*
 * Builds the runtime's shared record from the settings, the platform and this computer's key, then
 * starts the runtime thread and hooks the platform's watchers and input capture onto it.
 * build_state gets the key, fills the device description peers see, builds the engine and the
 * command and event channels, and parks the network parameters in the record as the start kit that
 * the loop takes once. start_runtime spawns the thread on that record before it registers the
 * watchers. A failed input capture is logged and shown in the status, and the start still goes on.
 */
#include "app/runtime/start.h"

#include <cstdlib>

#include "app/runtime/history/connection_history.h"
#include "app/runtime/input/engine_actions.h"
#include "app/runtime/input/input.h"
#include "app/runtime/loop.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/step.h"
#include "app/runtime/transfers/transfers.h"
#include "core/account/account.h"
#include "core/identity.h"
#include "core/seal.h"
#include "core/threads.h"
#include "core/update/install.h"
#include "core/wake.h"
#include "net/cables.h"

namespace marrowvane::runtime {

namespace {

namespace log = mc::log;

// The identity for this run, and whether it is kept.
std::pair<mc::identity::Identity, bool> load_identity(LoadedIdentity loaded) {
  // Without a configuration folder the key cannot be kept, so a freshly generated key is used and
  // reported as not kept.
  auto folder = mc::config::Config::dir();
  if (!folder) {
    log::error(kTarget, "no configuration folder; using a key that lasts for this run only");
    return {mc::identity::Identity::generate(), false};
  }
  // A key that the settings already loaded is used as it came, error included. Only when none was
  // passed is it loaded or created here, so the key file is read once per start.
  auto key = loaded ? std::move(*loaded) : mc::identity::load_or_create(*folder);
  if (!key) {
    log::error(kTarget, "{:#}; using a key that lasts for this run only", key.error());
    return {mc::identity::Identity::generate(), false};
  }
  return {std::move(*key), true};
}

}  // namespace

std::pair<State, mc::async::Receiver<RuntimeCommand>> build_state(mc::config::Config config,
                                                                  std::shared_ptr<marrowvane_platform::Platform> platform,
                                                                  bool with_window, LoadedIdentity identity) {
  auto [key, kept] = load_identity(std::move(identity));
  // The settings are saved only when adopting the key's id reports a change and the key is kept. A
  // run-only key skips the save, and a failed save is only logged.
  if (config.adopt_identity(key.id()) && kept) {
    if (auto saved = config.save(); !saved) log::error(kTarget, "saving config failed: {:#}", saved.error());
  }

  mc::device::DeviceInfo local;
  local.id = config.device_id;
  local.name = config.device_name;
  local.monitors = platform->monitors();
  local.os = platform->os();
  local.app_version = std::string(kAppVersion);
  // A copy without a window takes updates only when it installs them by itself and can.
  local.updates_when_asked =
      with_window || (config.install_updates && !marrowvane_core::update::platform::can_replace_itself());
  local.keyboard_languages = platform->keyboard_languages();
  local.accepts_input = true;
  local.shares_internet = config.share_internet;
  local.clipboard_off = !config.share_clipboard;
  // What this computer's clipboard and transfers take: texts inline and as items, formatted
  // text, copied folders, sent files carried on after a break.
  local.wants_clipboard = true;
  local.rich_clipboard = true;
  local.long_text = true;
  local.copies_folders = true;
  local.takes_files = true;
  local.resumes_files = true;

  // The engine is built from the description above; it is moved into the pointer core further
  // down, once the record exists.
  mc::engine::Engine engine(local, config.layout, config.known_devices, config.engine_settings());
  platform->set_hide_cursor(config.hide_cursor);

  // Both channels are made with capacity SIZE_MAX. The command sender goes to the record for post,
  // its receiver back to the caller, and the event receiver into the start kit.
  auto [commands_tx, commands_rx] = mc::async::channel<RuntimeCommand>(SIZE_MAX);
  auto [events_tx, events_rx] = mc::async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
  marrowvane_net::NetConfig net_config{key};
  auto net = marrowvane_net::Net::new_(key.public_key(), config.legacy_device_id, events_tx);
  // The trust lists are loaded before the endpoint starts, so forgotten computers are known from
  // its first event.
  net->trust().load_forgotten(config.forgotten);
  net->trust().load_forgotten_here(config.forgotten_here);
  net->trust().load_forgotten_notes(config.forgotten_notes);

  *net_config.device->write() = local;
  *net_config.paired->write() = config.paired;
  *net_config.blocked->write() = config.blocked;
  *net_config.open_ports->write() = config.open_ports;
  net_config.internet_sharing->store(config.share_internet);
  net_config.legacy_id = config.legacy_device_id;
  // An empty relay_url leaves the net config's relay as it was.
  if (!config.relay_url.empty()) net_config.relay = config.relay_url;
  // Phones by cable: read once, at start-up, and only where the platform can watch USB.
  if (config.phones_by_cable && platform->phone_cables()) {
    // The cable key is this computer's public key copied byte by byte into the cable layer's key
    // type.
    mc::cable::Key own{};
    std::copy(key.public_key().begin(), key.public_key().end(), own.begin());
    net_config.cables = std::make_shared<marrowvane_net::CableTransport>(mc::cable::Cables(own));
  }
  // Bluetooth discovery: the endpoint offers the beacon while the setting is on at start-up.
  if (config.bluetooth_discovery) net_config.nearby = platform->nearby();

  auto s = std::make_shared<SharedState>();
  s->platform = platform;
  s->pasteboard = marrowvane_platform::create_pasteboard();
  s->net = net;
  s->commands = commands_tx;
  s->local_info = net_config.device;
  s->paired = net_config.paired;
  s->blocked = net_config.blocked;
  *s->cable_phones->write() = config.cable_phones;
  s->open_ports = net_config.open_ports;
  s->internet_shared = net_config.internet_sharing;
  s->received_dir = mc::config::Config::received_dir();
  s->permission_help = std::string(platform->permission_help());
  s->elevation = platform->runs_elevated();
  s->os = local.os;
  s->identity_kept = kept;
  s->account = std::make_shared<account_sync::CloudAccount>(mc::account::Account::make(mc::config::Config::dir()));
  s->with_window = with_window;
  s->keep_awake = config.keep_awake;
  s->wake_info_checked_ms = s->wall_ms();
  // Offer numbers start at the wall clock in milliseconds, so numbers after a restart follow on
  // from the last run. A clock reading of 0 still starts at 1.
  s->transfer_seq = std::max<uint64_t>(1, s->wall_ms());
  {
    // The status is filled in its own block, so its lock is let go before the config and the
    // engine are moved in.
    auto status = s->feed.status.lock();
    *status = ipc::Status::default_();
    status->permissions_ok = platform->has_permissions();
    // The endpoint reads the relay once, when it binds: the settings page says a change waits for
    // the next start while the setting differs from this.
    status->relay_setting = config.relay_url;
    const auto decode = platform->screen_decoding();
    // A reason from screen_decoding marks decoding as unsupported with that text; no reason means
    // ready.
    status->screen_decode = decode ? ipc::Readiness::unsupported(std::string(*decode)) : ipc::Readiness::ready();
    // Settings that cannot be saved this run are said from the start, with what to do, rather
    // than at the first change the user makes.
    if (auto folder = mc::config::Config::dir())
      if (auto why = mc::seal::SealKeys::refusal(*folder))
        status->action_error = ipc::ActionError{ipc::ActionError::Kind::save, std::string(*why)};
  }
  // The unreadable flag is set only when there is a configuration folder to check.
  if (auto folder = mc::config::Config::dir()) s->config_unreadable_at_start = mc::config::unreadable_at_start(*folder);
  *s->config.lock() = std::move(config);
  *s->pointer.engine.lock() = std::move(engine);
  s->services.presence.built = s->now();
  // The net config is copied into the shared snapshot here, before the next line moves it into the
  // start kit; after that move there would be nothing left to copy.
  s->net_config = std::make_shared<const marrowvane_net::NetConfig>(net_config);
  // The kit waits here for the loop's first run; take_start_kit throws on a second take.
  s->start_kit.lock()->emplace(StartKit{std::move(net_config), std::move(events_rx)});
  connection_history::start(*s);
  // History and transfers start last, on a complete record. cache_folder may give none.
  transfers::start(*s, shared_clipboard::cache_folder(mc::config::Config::cache_dir()));
  return {s, std::move(commands_rx)};
}

RunningCore::RunningCore(State state, std::shared_ptr<RuntimeStop> stop, std::thread thread)
    : state_(std::move(state)), stop_(std::move(stop)), thread_(std::move(thread)) {}

void RunningCore::stop() {
  // A thread that was never started or is already joined makes stop a no-op, so the destructor's
  // call after an explicit stop does nothing.
  if (!thread_.joinable()) return;
  stop_->request();
  thread_.join();
}

RunningCore start_runtime(mc::config::Config config, std::shared_ptr<marrowvane_platform::Platform> platform,
                          bool with_window, LoadedIdentity identity) {
  auto built = build_state(std::move(config), std::move(platform), with_window, std::move(identity));
  State s = built.first;
  // The receiver sits behind a shared_ptr so that the thread's lambda captures a pointer and moves
  // the receiver out when the thread runs.
  auto receiver = std::make_shared<mc::async::Receiver<RuntimeCommand>>(std::move(built.second));
  auto stop = std::make_shared<RuntimeStop>();
  RunningCore core(s, stop, mc::threads::spawn("marrowvane-runtime", [s, receiver, stop] {
                     run_runtime_thread(s, std::move(*receiver), stop);
                   }));
  // A window in this process can show a screen made for this computer from the start.
  update_window_presence(*s);
  s->platform->watch_displays(displays_handler(*s));
  s->platform->watch_power(power_handler(s));
  s->platform->watch_front_app(front_app_handler(*s));
  hand_hotkey_chords(*s);
  // Any value, even an empty one, turns capture off.
  if (std::getenv("MARROWVANE_NO_CAPTURE")) {
    log::warn(kTarget, "MARROWVANE_NO_CAPTURE set: this instance will not capture input");
  } else if (auto started = s->platform->start_capture(input_handler(s)); !started) {
    log::error(kTarget, "input capture unavailable: {:#}", started.error());
    s->feed.status.lock()->capture_error = fmt::format("input capture unavailable: {:#}", started.error());
  } else {
    s->feed.status.lock()->capture_running = true;
  }
  // The returned core's destructor stops and joins the thread.
  return core;
}

}  // namespace marrowvane::runtime
