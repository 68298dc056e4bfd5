// The account sync family (account_sync.h): when a pass is due, the pass itself and what it
// hands to the rest of the core, taking a computer off, and what windows show. The browser
// sign-in and the sign-in and sign-out tasks are in account_sync_signin.cpp.
#include "app/runtime/account/account_sync.h"

#include "app/ipc/view_parts.h"
#include "app/runtime/loop.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/start.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/account/account.h"
#include "core/account/auth.h"
#include "core/account/checkin.h"
#include "core/identity.h"

namespace marrowvane::runtime::account_sync {

namespace {

namespace acc = mc::account;

// The error the account shows after a pass has signed this computer out.
constexpr std::string_view kSessionExpired = "signed out: the account session expired";
constexpr std::string_view kTakenOff = "signed out: this computer was taken off the account, and cannot rejoin it";

// What a pass works from, taken when it starts.
struct PassInputs {
  acc::DeviceRecord own;
  mc::layout::Layout layout;
  acc::Prefs prefs;
};

// Each value is read under its own lock in turn, on the calling thread. The pass then works from
// this copy and not from live state. The relay, layout and battery are filled only when their
// source exists, and the OS comes from the platform when there is one.
PassInputs capture_inputs(SharedState& s) {
  PassInputs in;
  if (auto relay = s.feed.status.lock()->relay) in.own.relay = relay->first;
  {
    auto engine = s.pointer.engine.lock();
    if (*engine) in.layout = (*engine)->layout;
  }
  {
    auto config = s.config.lock();
    in.own.id = config->device_id;
    in.own.name = config->device_name;
    in.prefs = config->prefs();
  }
  if (s.local_info) {
    auto info = s.local_info->read();
    in.own.battery = info->battery;
    in.own.charging = info->charging;
  }
  in.own.app_version = std::string(kAppVersion);
  in.own.seen_at = s.wall_ms();
  in.own.os = s.platform ? s.platform->os() : s.os;
  return in;
}

// Clears `sync_running` however the pass ends, even when its task runtime goes first.
struct RunningMark {
  std::shared_ptr<acc::Account> cloud;
  ~RunningMark() { cloud->sync_running = false; }
};

// The account's news handed to the rest of the core, in order: the network's account
// computers, the revoked ones, the check-ins, the versions shown, the layout and the settings.
void apply_done(SharedState& s, acc::CheckIn::Done done) {
  // Each trust update needs its own piece: the account devices need net_config, and the
  // revocations need paired.
  if (s.net) {
    if (s.net_config) s.net->trust().sync_account_devices(*s.net_config, acc::checkin::vouched(done.devices));
    if (s.paired) s.net->trust().account_revoked(*s.paired, done.revoked);
    for (const auto& d : done.devices) s.net->trust().note_check_in(d.id, d.seen_at);
  }
  s.feed.status.lock()->account_versions = acc::checkin::versions(done.devices);
  if (done.layout) {
    mc::log::info(kTarget, "taking the screen layout from the account");
    Effects effects;
    // finish_step runs only when adopting gave effects, so a layout equal to the current one
    // neither broadcasts nor finishes a step.
    auto frame = lock_step(
        s,
        [&](Engine& e, Effects& out) {
          out = e.adopt_layout(*done.layout);
          // Peers hear of the new layout as they would from a peer's own change.
          if (!out.empty()) out.push_back(Effect::Broadcast{mc::protocol::Message(e.layout)});
        },
        effects);
    if (!effects.empty()) finish_step(s, frame, std::move(effects));
  }
  if (done.prefs) {
    mc::log::info(kTarget, "taking the shared settings from the account");
    update_config(s, [&](mc::config::Config& c) { c.apply_prefs(*done.prefs); }, false);
  }
}

mc::async::Task<void> sync_account(std::shared_ptr<acc::Account> cloud, std::weak_ptr<SharedState> weak,
                                   PassInputs in) {
  RunningMark running{cloud};
  std::optional<mc::Error> failure;
  std::optional<acc::CheckIn::Done> done;
  // Set when the pass must sign this computer out, with the error the account then shows.
  std::optional<std::string_view> sign_out_with;
  {
    // The guard's block closes before sign_out is awaited, so the session is no longer held by
    // this pass when it signs out.
    auto guard = co_await cloud->lock_session();
    // With no session, nothing is tried, failure and done stay empty, and the pass only clears the
    // running mark and reports a change.
    if (*guard) {
      auto token = co_await (*guard)->refresh(*cloud);
      if (!token) {
        failure = token.error();
        // A terminal refresh error signs out. Any other error is only shown, and a later pass
        // tries again.
        if (acc::auth::is_terminal(token.error())) sign_out_with = kSessionExpired;
        else cloud->edit_summary([&](acc::Summary& sum) { sum.error = token.error().chain(); });
      } else {
        std::string uid = (*guard)->uid;
        auto checked = co_await acc::check_in(cloud->store(), std::move(*token), std::move(uid), in.own, in.prefs,
                                              in.layout, (*guard)->revocations);
        if (!checked) {
          auto text = checked.error().chain();
          // The store no longer takes this ID token: the next pass asks for a new one.
          if (text.find("the sign-in was not accepted") != std::string::npos) (*guard)->id_token.reset();
          cloud->edit_summary([&](acc::Summary& sum) { sum.error = text; });
          failure = checked.error();
        } else if (std::holds_alternative<acc::CheckIn::TakenOff>(checked->value)) {
          mc::log::warn("marrowvane_core::account", "this computer was taken off the account; signing out");
          sign_out_with = kTakenOff;
        } else {
          done = std::move(std::get<acc::CheckIn::Done>(checked->value));
          // The summary is edited here, before the core is looked up, so it is updated even when
          // the core has already gone.
          auto devices = done->devices.size() + 1;
          auto now = mc::clock::now();
          cloud->edit_summary([&](acc::Summary& sum) {
            sum.devices = devices;
            sum.synced_at = now;
            sum.error.reset();
          });
        }
      }
    }
  }
  if (sign_out_with) {
    co_await cloud->sign_out(in.own.id);
    cloud->edit_summary([&](acc::Summary& sum) { sum.error = std::string(*sign_out_with); });
  }
  // The core may have ended during the awaits. The failure is still logged, but nothing is
  // applied.
  auto s = weak.lock();
  if (failure) mc::log::warn("marrowvane_core::account::checkin", "account sync failed: {:#}", *failure);
  if (!s) co_return;
  if (done) apply_done(*s, std::move(*done));
  // After a sign-out, this one or an earlier one, the trusted account devices are emptied.
  if (!cloud->signed_in() && s->net && s->net_config) s->net->trust().sync_account_devices(*s->net_config, {});
  // Cleared before changed() so that the view built from it no longer shows a pass running.
  // RunningMark clears it again at the end of the frame.
  cloud->sync_running = false;
  changed(*s);
}

// The runtime's executor for tasks started from any thread.
std::optional<mc::async::Executor> loop_executor(SharedState& s) { return runtime_handle(s); }

}  // namespace

// A computer paired through the account that is not connected now makes the passes closer
// together. Every other case takes kSyncOtherwise.
std::chrono::seconds spacing(SharedState& s) {
  auto paired = s.paired->read();
  for (const auto& [id, p] : *paired)
    if (p.via_account && !(s.net && s.net->peers().is_connected(id))) return kSyncWhileMissing;
  return kSyncOtherwise;
}

CloudAccount::CloudAccount(std::shared_ptr<acc::Account> cloud) : cloud_(std::move(cloud)) {}

bool CloudAccount::signed_in() const { return cloud_->signed_in(); }

bool CloudAccount::sync_if_due(SharedState& s, const mc::async::Executor& ex, std::chrono::seconds spacing) {
  bool due = false;
  {
    std::lock_guard g(cloud_->sync_started_mutex);
    auto now = s.now();
    // A pass is due when none has started, or once now plus the slack reaches the last start plus
    // the spacing. For example, a spacing of 60 s and a slack of 5 s after a start at 100 s make
    // it due from 155 s.
    due = !cloud_->sync_started_at || now + kSyncSlack >= *cloud_->sync_started_at + spacing;
  }
  return due && spawn_account_sync(s, ex);
}

bool CloudAccount::spawn_account_sync(SharedState& s, const mc::async::Executor& ex) {
  // signed_in is tested first, so a signed-out account never sets the flag. exchange both tests
  // and claims it, so a second caller during a pass gets false.
  if (!cloud_->signed_in() || cloud_->sync_running.exchange(true)) return false;
  {
    std::lock_guard g(cloud_->sync_started_mutex);
    // The spacing counts from when a pass starts, not from when it ends.
    cloud_->sync_started_at = s.now();
  }
  auto inputs = capture_inputs(s);
  mc::async::spawn(ex, sync_account(cloud_, s.weak_from_this(), std::move(inputs)));
  return true;
}

void ask_sign_in(SharedState& s) { post(s, RuntimeCommand::SignIn{}); }
void ask_sign_out(SharedState& s) { post(s, RuntimeCommand::SignOut{}); }

void spawn_task(SharedState& s, mc::async::Task<void> task) {
  // Without a runtime executor the task is dropped and never runs.
  if (auto ex = loop_executor(s)) mc::async::spawn(*ex, std::move(task));
}

mc::async::Task<void> take_off_account(std::weak_ptr<SharedState> weak, std::string id) {
  std::shared_ptr<acc::Account> cloud;
  // The state is held only long enough to take the account, not across the await.
  if (auto s = weak.lock(); s && s->account) cloud = s->account->cloud();
  mc::Status taken = mc::fail("no account is signed in");
  if (cloud) taken = co_await cloud->take_off(id);
  auto s = weak.lock();
  if (!s) co_return;
  // The pending removal is cleared whether or not the account took the computer off.
  s->feed.status.lock()->removing.erase(id);
  if (!taken) {
    mc::log::warn(kSyncTarget, "could not take {} off the account: {:#}", mc::identity::short_(id), taken.error());
    s->feed.status.lock()->action_error = ipc::ActionError{ipc::ActionError::Kind::forget, taken.error().chain()};
  } else {
    mc::log::info(kSyncTarget, "took {} off the account", mc::identity::short_(id));
    pairing::unpair(*s, id, false);
    // A pass after the removal brings the account's updated list of computers.
    s->account_sync_wanted = true;
    start_account_sync(*s);
  }
  changed(*s);
}

ipc::Account shown(SharedState& s) {
  ipc::Account out;
  auto cloud = s.account ? s.account->cloud() : nullptr;
  // Without an account, windows get a default Account.
  if (!cloud) return out;
  auto sum = cloud->summary();
  out.state = static_cast<ipc::AccountState>(sum.state);
  out.who = std::move(sum.who);
  out.devices = sum.devices;
  if (sum.synced_at) out.synced_ms = ipc::Account::synced_ms_at(*sum.synced_at);
  out.error = std::move(sum.error);
  out.missing = std::move(sum.missing);
  return out;
}

}  // namespace marrowvane::runtime::account_sync
