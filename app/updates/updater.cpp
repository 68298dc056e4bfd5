/*
 * Runs the background update checks and the installs that follow them, all sharing one Parts
 * object whose state is read and replaced under state_mutex and announced through changed(). A
 * detached thread drives a single-threaded asio context. It waits first_check, then repeatedly
 * fetches the manifest and its signature, verifies them, and either downloads the offer ahead into
 * Ready or publishes it as Found. An install asked for through LiveUpdater runs on the Waits lane:
 * it downloads when no file is ready, calls p->install, writes the update-attempt marker and sets
 * quitting. The busy flag lets only one download or install run at a time, and the installs
 * counter keeps a check that overlapped an install from overwriting that install's state.
 */
#include "app/updates/updater.h"

#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/http/http.h"
#include "core/async/pool.h"
#include "core/async/task.h"
#include "core/async/wait.h"
#include "core/async/time.h"
#include "core/config/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/update/download.h"
#include "core/update/manifest.h"
#include "core/utf8.h"

namespace marrowvane::updates {

namespace log = mc::log;
namespace update = mc::update;
using mc::async::Task;

// Returns a copy taken under the lock, so the caller holds a consistent snapshot without keeping
// the mutex.
ipc::State state_of(Parts& p) {
  std::lock_guard g(p.state_mutex);
  return p.state;
}

// changed() runs after the lock is released, so a listener that calls state_of does not wait on
// state_mutex.
void publish(Parts& p, ipc::State state) {
  {
    std::lock_guard g(p.state_mutex);
    p.state = std::move(state);
  }
  p.changed();
}

namespace {

// A non-empty `blocked` makes LiveUpdater::install refuse this offer. `by_hand` carries the text
// from by_hand_for.
ipc::State found_state(update::Available offer, std::optional<std::string> blocked, std::optional<std::string> by_hand) {
  ipc::State s;
  s.kind = ipc::State::Kind::Found;
  s.available = std::move(offer);
  s.blocked = std::move(blocked);
  s.by_hand = std::move(by_hand);
  return s;
}

ipc::State working_state(std::string text) {
  ipc::State s;
  s.kind = ipc::State::Kind::Working;
  s.text = std::move(text);
  return s;
}

ipc::State failed_state(std::string text) {
  ipc::State s;
  s.kind = ipc::State::Kind::Failed;
  s.text = std::move(text);
  return s;
}

// Matches only the exact version noted by an earlier attempt. With attempted "1.4.0", an offer of
// "1.4.0" gets the text, while "1.5.0" gets nullopt and may again be downloaded and installed
// without asking.
std::optional<std::string> by_hand_for(const Parts& p, const std::string& version) {
  if (!p.attempted || *p.attempted != version) return std::nullopt;
  return fmt::format(
      "Marrowvane started installing {} before, and this is still {}: it did not go in, or would not stay up, so it "
      "is not trying that again by itself. Install tries now.",
      version, kRunningVersion);
}

// A client factory in Parts takes precedence; without one, each call takes
// mc::http::http_client().
std::shared_ptr<mc::http::HttpClient> update_client(Parts& p) {
  return p.client ? p.client() : mc::http::http_client();
}

// An unset variable and one that is not valid UTF-8 both give nullopt, so they reach manifest_urls
// the same way.
std::optional<std::string> update_env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !mc::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// The request is a named local rather than a temporary in the awaited expression: the coroutine
// frame then owns it plainly for the whole wait (g++ 12 destroyed such a temporary twice).
// The updates lane: the runtime's long jobs never hold up a download ahead.
Task<mc::Result<std::string>> fetch_document(std::shared_ptr<mc::http::HttpClient> client, std::string url) {
  // The job captures client and url by move, so it owns what it needs on the blocking lane.
  auto fetch = [client = std::move(client), url = std::move(url)] {
    return update::fetch_manifest_body_now(*client, url);
  };
  auto body = co_await mc::async::blocking(mc::async::Lane::Updates, std::move(fetch));
  co_return body;
}

Task<mc::Result<fs::path>> fetch_archive(std::shared_ptr<mc::http::HttpClient> client, update::Artifact artifact,
                                         std::optional<fs::path> folder) {
  // Fails before anything is spawned when there is no folder to download into.
  if (!folder) co_return mc::fail("there is no cache folder to download the update into");
  auto download = [client = std::move(client), artifact = std::move(artifact), folder = std::move(*folder)] {
    return update::download_update_now(*client, artifact, folder);
  };
  auto file = co_await mc::async::blocking(mc::async::Lane::Updates, std::move(download));
  co_return file;
}

// Until the time passes or the wake comes, whichever is first.
Task<void> wait_or_wake_up(Parts& p, std::chrono::milliseconds d) {
  auto slept = mc::async::sleep_for(d);
  auto woken = p.wake.notified();
  co_await mc::async::select(std::move(slept), std::move(woken));
}

}  // namespace

// The steps run in a fixed order: fetch the manifest, fetch its signature, read the seen record
// for that manifest URL, verify, reject a replay, then compare versions. Each failure returns at
// once, with fetch errors given context. Nothing is offered when the version is not newer than
// kRunningVersion or the manifest lists no artifact for update::kChannel.
Task<mc::Result<std::optional<update::Available>>> check_once(std::shared_ptr<Parts> p) {
  auto client = update_client(*p);
  auto urls = update::manifest_urls(update_env_text("MARROWVANE_UPDATE_MANIFEST"));
  auto manifest = co_await fetch_document(client, urls.manifest);
  if (!manifest) co_return tl::unexpected(manifest.error().context("fetching the manifest"));
  auto signature = co_await fetch_document(client, urls.signature);
  if (!signature) co_return tl::unexpected(signature.error().context("fetching the signature"));
  auto seen = update::seen_record(urls.manifest);
  auto believed = update::verify(*manifest, *signature);
  if (!believed) co_return tl::unexpected(std::move(believed.error()));
  // Compares the verified manifest's published value against the seen record, so an older signed
  // manifest served again is rejected.
  if (auto fresh = update::not_replayed(believed->published, seen); !fresh) co_return tl::unexpected(std::move(fresh.error()));
  if (!update::is_newer(kRunningVersion, believed->version)) co_return std::nullopt;
  auto it = believed->artifacts.find(std::string(update::kChannel));
  if (it == believed->artifacts.end()) co_return std::nullopt;
  co_return update::Available{believed->version, believed->notes, it->second};
}

// installs_before is the value of the installs counter read before the check began, so it can be
// compared under the lock before Found is stored.
Task<void> act_on(std::shared_ptr<Parts> p, mc::Result<std::optional<update::Available>> result,
                  uint64_t installs_before) {
  // A failed check is only logged, at debug level; the published state stays as it was.
  if (!result) {
    log::debug(kTarget, "update check: {:#}", result.error());
    co_return;
  }
  // No update on offer: a state published earlier is left in place.
  if (!*result) co_return;
  auto offer = std::move(**result);
  {
    auto now = state_of(*p);
    // Already downloaded and Ready for this version, so the check does not download it again on
    // every round.
    if (now.kind == ipc::State::Kind::Ready && now.available.version == offer.version) co_return;
  }
  auto blocked = p->can_replace();
  auto by_hand = by_hand_for(*p, offer.version);
  // busy.exchange(true) comes last, so busy is claimed only when every other condition holds. If
  // another download or install already holds it, the offer falls through to Found.
  if (!blocked && !by_hand && p->install_by_itself.load() && !p->busy.exchange(true)) {
    publish(*p, working_state(fmt::format("Downloading {}…", offer.version)));
    auto got = co_await fetch_archive(update_client(*p), offer.artifact, p->download_folder);
    if (got) {
      ipc::State ready;
      ready.kind = ipc::State::Kind::Ready;
      ready.available = offer;
      ready.file = *got;
      publish(*p, std::move(ready));
    } else {
      log::info(kTarget, "downloading {} ahead: {:#}", offer.version, got.error());
      // A failed download ahead falls back to a plain Found offer, with neither a block nor a
      // by-hand text, so the user can still install it.
      publish(*p, found_state(offer, std::nullopt, std::nullopt));
    }
    // Released on both branches before returning.
    p->busy = false;
    co_return;
  }
  blocked = p->can_replace();
  by_hand = by_hand_for(*p, offer.version);
  {
    // spawn_install increments installs before it publishes anything. For example, installs_before
    // 2 and a click on Install during the check leave the counter at 3, so this Found is dropped
    // and the install's Working or Failed state stays.
    std::lock_guard g(p->state_mutex);
    // An install that began while the check looked keeps its own state.
    if (p->installs.load() != installs_before) co_return;
    p->state = found_state(std::move(offer), std::move(blocked), std::move(by_hand));
  }
  p->changed();
}

// A separate detached coroutine calls settled() after settle_after, whatever the checks are doing.
// The first check waits first_check or an earlier wake.
Task<void> check_for_update(std::shared_ptr<Parts> p) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [p]() -> Task<void> {
        co_await mc::async::sleep_for(p->settle_after);
        p->settled();
      },
      asio::detached);
  co_await wait_or_wake_up(*p, p->first_check);
  for (;;) {
    // While a download or install holds busy, no check runs, but the loop still waits
    // between_checks or a wake before looking again.
    if (!p->busy.load()) {
      const uint64_t installs = p->installs.load();
      auto result = co_await check_once(p);
      co_await act_on(p, std::move(result), installs);
    }
    co_await wait_or_wake_up(*p, p->between_checks);
  }
}

// The context is made for one thread. A system_error while setting it up is logged and gives
// nullptr.
std::unique_ptr<asio::io_context> update_runtime() {
  try {
    auto context = std::make_unique<asio::io_context>(1);
    // A timer opens the context's event queue now, where a failure can be told, rather than
    // inside the first wait, where it would end the task without a word.
    asio::steady_timer opened(*context);
    return context;
  } catch (const std::system_error& e) {
    log::warn(kTarget, "no runtime for update checks ({})", e.what());
    return nullptr;
  }
}

// Returns true once the thread exists, even if the runtime later fails inside it; that failure is
// only the warning update_runtime logs.
bool start_checks(std::shared_ptr<Parts> p) {
  try {
    std::thread t = mc::threads::spawn("updates", [p] {
      // Without one this process never checks (the warning is update_runtime's).
      auto runtime = update_runtime();
      if (!runtime) return;
      // Never taken down: the thread runs until the process ends.
      auto* context = runtime.release();
      // Requests finish on the blocking pool, which the context does not count as its work.
      auto guard = asio::make_work_guard(*context);
      asio::co_spawn(*context, check_for_update(p), asio::detached);
      context->run();
    });
    t.detach();
    return true;
  } catch (const std::system_error& e) {
    log::warn(kTarget, "no thread for update checks ({}); this build will not notice releases", e.what());
    return false;
  }
}

// Runs on a blocking worker and makes its own io_context for the download. Every exit path clears
// busy, which spawn_install set.
void download_and_install(std::shared_ptr<Parts> p, update::Available offer, std::optional<fs::path> file) {
  if (!file) {
    auto runtime = update_runtime();
    if (!runtime) {
      publish(*p, failed_state("Could not start the download."));
      p->busy = false;
      return;
    }
    publish(*p, working_state(fmt::format("Downloading {}…", offer.version)));
    auto& context = *runtime;
    // The download finishes on the blocking pool, which the context does not count as its work.
    auto guard = asio::make_work_guard(context);
    // Stays empty when the coroutine never finished, which is reported as "Could not start the
    // download."
    std::optional<mc::Result<fs::path>> got;
    asio::co_spawn(
        context,
        [&]() -> Task<void> {
          got = co_await fetch_archive(update_client(*p), offer.artifact, p->download_folder);
          // Dropping the guard lets context.run() return once the download is done. Capturing by
          // reference holds because run() blocks in this frame.
          guard.reset();
        },
        asio::detached);
    context.run();
    if (!got || !*got) {
      publish(*p, got ? failed_state(fmt::format("{:#}", got->error())) : failed_state("Could not start the download."));
      p->busy = false;
      return;
    }
    file = **got;
  }
  publish(*p, working_state("Installing…"));
  // A failed install publishes its error text and no marker is written.
  if (auto installed = p->install(*file, offer.artifact, p->start_mode); !installed) {
    publish(*p, failed_state(fmt::format("{:#}", installed.error())));
    p->busy = false;
    return;
  }
  // The marker is written only after p->install succeeded. read_attempt_marker reads it on the
  // next start, and a failed write is only logged.
  if (auto folder = mc::config::Config::dir()) {
    if (auto written = mc::files::write_atomic(*folder / "update-attempt", offer.version); !written)
      log::warn(kTarget, "could not note the update to {}: {}", offer.version, written.error());
  }
  // quitting is set before changed(), so listeners see it; busy is cleared last.
  p->quitting = true;
  p->changed();
  p->busy = false;
}

void spawn_install(std::shared_ptr<Parts> p, update::Available offer, std::optional<fs::path> file) {
  // A second request while one runs does nothing. installs is incremented before the work starts,
  // so an overlapping check's act_on drops its Found.
  if (p->busy.exchange(true)) return;
  ++p->installs;
  try {
    // Not on the updates lane, where the download it waits for runs.
    mc::async::run_blocking(mc::async::Lane::Waits, [p, offer = std::move(offer), file = std::move(file)]() mutable {
      download_and_install(p, std::move(offer), std::move(file));
    });
  } catch (const std::system_error& e) {
    // Reached when run_blocking throws: the error text is published and busy is freed, while
    // installs keeps its new value.
    publish(*p, failed_state(e.what()));
    p->busy = false;
  }
}

// Only the version crosses into the runtime, and only in the Ready state.
std::optional<runtime::updating::ReadyUpdate> LiveUpdater::ready() const {
  auto s = state_of(*p_);
  if (s.kind != ipc::State::Kind::Ready) return std::nullopt;
  return runtime::updating::ReadyUpdate{s.available.version};
}

// Does nothing unless the state is still Ready for the same version, so the downloaded file it
// passes matches that version.
void LiveUpdater::spawn_install(runtime::updating::ReadyUpdate update) {
  auto s = state_of(*p_);
  if (s.kind == ipc::State::Kind::Ready && s.available.version == update.version)
    updates::spawn_install(p_, s.available, s.file);
}

void LiveUpdater::install(const std::string& version) {
  auto s = state_of(*p_);
  // A Found offer counts only when nothing blocks it; a Ready offer always counts.
  const bool offered = (s.kind == ipc::State::Kind::Found && !s.blocked) || s.kind == ipc::State::Kind::Ready;
  if (!offered || s.available.version != version) {
    log::info(kTarget, "asked to install {}, which is not what is on offer; nothing done", version);
    return;
  }
  // Taken again: a download ahead may have finished meanwhile.
  s = state_of(*p_);
  if (s.kind == ipc::State::Kind::Ready && s.available.version == version)
    updates::spawn_install(p_, s.available, s.file);
  else
    updates::spawn_install(p_, s.available, std::nullopt);
}

// A demo version yields a Found offer with the download page URL in the field where check_once
// puts the notes, and an empty artifact. The block comes from can_replace.
ipc::State initial_state(const std::optional<std::string>& demo,
                         const std::function<std::optional<std::string>()>& can_replace) {
  if (!demo) return ipc::State{};
  return found_state(update::Available{*demo, std::string(update::download_page_url()), {}}, can_replace(), std::nullopt);
}

// For example, with a marker of "2.1.0" and 2.0.3 running, "2.1.0" is returned and the marker is
// kept. With 2.1.0 running, the marker is removed and nullopt is returned.
std::optional<std::string> read_attempt_marker(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  const auto marker = *config_dir / "update-attempt";
  // Passes 4096 as the read's bound; an unreadable marker counts as no marker.
  auto text = mc::files::read(marker, 4096);
  if (!text) return std::nullopt;
  auto version = std::string(mc::utf8::trim(*text));
  if (update::is_newer(kRunningVersion, version)) {
    log::warn(kTarget, "the update to {} was started and this is still {}: it did not install", version, kRunningVersion);
    return version;
  }
  std::error_code ec;
  // Removal errors are ignored through ec, so a marker that cannot be removed is read again on the
  // next start.
  fs::remove(marker, ec);
  return std::nullopt;
}

}  // namespace marrowvane::updates
