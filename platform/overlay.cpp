/*
 * Drives the full-screen overlays (curtain, dim, white flash and laser dot) through whichever
 * Surface was set, keeping all state in file-level globals. Setters update their own piece under
 * its mutex and call refresh, which folds curtain, dim and flash into one Look; imp::draw then
 * runs on the main thread, rebuilding the frames when the shown set changes, painting them and
 * placing the dot. Each rebuild bumps a generation, and the curtain stays at alpha 0 until a
 * refilter for that generation succeeds. While a curtain is up, a lease thread takes it down if
 * renew_curtain goes unheard for kLease, and crash hooks run a screen-lock command.
 */
#include "platform/overlay.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/child_signals.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/injection.h"
#include "platform/main_queue.h"

namespace marrowvane_platform::overlay {
namespace {

namespace log = marrowvane_core::log;
namespace clock = marrowvane_core::clock;
constexpr std::string_view kTarget = "marrowvane_platform::overlay";
// How long the curtain may go without renew_curtain before watch_lease takes it down.
constexpr auto kLease = std::chrono::seconds(10);

// The merged overlay look, written by refresh and read by imp::draw.
struct Look {
  double alpha = 0;
  bool shown = false;
  bool white = false;
  bool curtain = false;
};

std::mutex curtain_mu;
std::optional<std::string> curtain_text;
std::mutex lease_mu;
std::optional<clock::Instant> lease;
// Bumped on each curtain raise and by reset_for_tests; a lease watcher quits once this no longer
// equals its generation.
std::atomic<uint64_t> curtain_gen{0};
std::mutex dim_mu;
double dim_level = 0;
std::atomic<bool> dim_used{false};
std::atomic<bool> flashing{false};
std::atomic<bool> blink_phase{false};
std::atomic<uint64_t> flash_gen{0};
std::mutex laser_mu;
std::optional<Point> laser_seen;
std::optional<Point> laser_draw;
std::mutex look_mu;
Look look;
std::mutex refresh_mu;
std::mutex ids_mu;
std::vector<uint32_t> screen_ids;
std::optional<uint32_t> dot_id;
// rebuilds counts frame rebuilds; refiltered holds the newest rebuild generation known to be left
// out of captures, and while it is behind, the curtain is drawn invisible.
std::atomic<uint64_t> rebuilds{0};
std::atomic<uint64_t> refiltered{0};
std::atomic<bool> shown_now{false};
std::mutex hooks_mu;
std::shared_ptr<Surface> surface;
std::function<bool()> refilter;
std::function<void(bool)> shown_watcher;

// Main thread only.
std::vector<RawRect> made_frames;
bool dot_made = false;

// Read by the crash handlers, which may take no lock.
std::atomic<bool> curtain_up_flag{false};
// Makes the lock command fork at most once across the terminate and signal paths, until
// reset_for_tests.
std::atomic<bool> lock_started{false};
std::once_flag hook_once;
std::mutex lock_argv_mu;
std::vector<std::string> lock_argv_wanted;
// Null-terminated argv built once by install_panic_hook; null means there is nothing to run.
char** lock_argv = nullptr;
std::terminate_handler previous_terminate = nullptr;

std::shared_ptr<Surface> current_surface() {
  std::lock_guard lock(hooks_mu);
  return surface;
}

// Moves value up to at_least but never down: a failed compare_exchange reloads seen, so the loop
// also ends when another thread has already gone higher. Value 5 with at_least 3 stays 5.
void raise_to(std::atomic<uint64_t>& value, uint64_t at_least) {
  uint64_t seen = value.load();
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least)) {
  }
}

// Runs the lock command; async-signal-safe (fork and execv only).
void lock_now() {
  if (lock_argv == nullptr || lock_started.exchange(true)) return;
  pid_t pid = fork();
  if (pid == 0) {
    marrowvane_core::unblock_signals_in_child();
    execv(lock_argv[0], lock_argv);
    // Reached only if execv fails; _exit leaves the child without running the parent's exit
    // handlers.
    _exit(127);
  }
}

void on_terminate() {
  // try_lock rather than lock, since the terminating thread may hold this mutex; a held lock is
  // treated like a raised curtain, so the screen still locks.
  bool busy = !curtain_mu.try_lock();
  bool up = false;
  if (!busy) {
    up = curtain_text.has_value();
    curtain_mu.unlock();
  }
  if (busy || up) lock_now();
  if (previous_terminate) previous_terminate();
  // Reached if the previous handler returns.
  std::abort();
}

void on_crash_signal(int sig) {
  if (curtain_up_flag.load()) lock_now();
  // The handler was installed to run once; the default action follows.
  raise(sig);
}

// Checks each PATH entry in order for an executable with this name, skipping empty entries; with
// PATH unset it tries /usr/bin, then /bin. PATH=":/opt/bin" checks only /opt/bin.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // The last entry has no colon after it, so nothing is left once it is taken.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

void install_panic_hook() {
  // Runs once per process: set_lock_command after the first curtain raise no longer changes the
  // command.
  std::call_once(hook_once, [] {
    std::vector<std::string> argv;
    {
      std::lock_guard lock(lock_argv_mu);
      argv = lock_argv_wanted;
    }
    // With no command set, the first program found wins: loginctl, then xdg-screensaver, then
    // xset.
    if (argv.empty()) {
      if (auto p = find_program("loginctl")) argv = {*p, "lock-session"};
      else if (auto s = find_program("xdg-screensaver")) argv = {*s, "lock"};
      else if (auto x = find_program("xset")) argv = {*x, "dpms", "force", "off"};
    }
    if (!argv.empty()) {
      // Made once and kept for the process: the crash path must not allocate.
      char** made = new char*[argv.size() + 1];
      for (size_t i = 0; i < argv.size(); ++i) made[i] = strdup(argv[i].c_str());
      made[argv.size()] = nullptr;
      lock_argv = made;
    } else {
      log::warn(kTarget, "no program to lock the screen with: a crash under the curtain will not lock it");
    }
    // Installed only after lock_argv is complete, so a handler never sees a half-built argv.
    previous_terminate = std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_handler = on_crash_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  });
}

void start_refilter(uint64_t generation) {
  std::function<bool()> hook;
  {
    std::lock_guard lock(hooks_mu);
    hook = refilter;
  }
  // With no hook set, the generation counts as refiltered at once; if the thread below cannot be
  // spawned, refiltered stays behind and the curtain stays at alpha 0 until a later rebuild.
  if (!hook) {
    raise_to(refiltered, generation);
    return;
  }
  try {
    std::thread t = marrowvane_core::threads::spawn("capture-refilter", [hook, generation] {
      // A failed refilter is asked again each second until it works or a newer rebuild takes
      // over; till then the curtain stays invisible and does not count as shown.
      while (rebuilds.load() == generation) {
        if (hook()) {
          raise_to(refiltered, generation);
          // Repaints now that refiltered has caught up, so the curtain gets its real alpha.
          draw_on_main();
          return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    log::warn("marrowvane_platform::x11_capture", "could not leave the overlay out of a capture: {}", e.what());
  }
}

void note_shown(bool shown) {
  // The watcher hears only changes, and is called outside hooks_mu.
  if (shown_now.exchange(shown) == shown) return;
  std::function<void(bool)> watcher;
  {
    std::lock_guard lock(hooks_mu);
    watcher = shown_watcher;
  }
  if (watcher) watcher(shown);
}

// Checks once a second; it quits when a newer curtain takes over or the curtain is down, and a
// missing lease counts as expired.
void watch_lease(uint64_t generation) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (curtain_gen.load() != generation) return;
    if (!curtained()) return;
    std::optional<clock::Instant> at;
    {
      std::lock_guard lock(lease_mu);
      at = lease;
    }
    if (!at || clock::now() - *at >= kLease) {
      log::error(kTarget, "nothing has renewed the curtain for {} seconds: taking it down", 10);
      set_curtain(std::nullopt);
      return;
    }
  }
}

// Toggles the phase and refreshes every 350 ms, stopping once the flash is off or a newer flash
// generation starts.
void blink(uint64_t generation) {
  while (flashing.load()) {
    if (flash_gen.load() != generation) return;
    blink_phase.store(!blink_phase.load());
    refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
}

}  // namespace

void set_surface(std::shared_ptr<Surface> s) {
  std::lock_guard lock(hooks_mu);
  surface = std::move(s);
}

void set_refilter(std::function<bool()> hook) {
  std::lock_guard lock(hooks_mu);
  refilter = std::move(hook);
}

void watch_curtain_shown(std::function<void(bool)> watcher) {
  std::lock_guard lock(hooks_mu);
  shown_watcher = std::move(watcher);
}

void set_lock_command(std::vector<std::string> argv) {
  std::lock_guard lock(lock_argv_mu);
  lock_argv_wanted = std::move(argv);
}

void set_curtain(std::optional<std::string> text) {
  bool was_up;
  {
    std::lock_guard lock(curtain_mu);
    // Same text, or none to none, returns without repainting.
    if ((!curtain_text && !text) || (curtain_text && text && *curtain_text == *text)) return;
    was_up = curtain_text.has_value();
    curtain_text = std::move(text);
    curtain_up_flag.store(curtain_text.has_value());
  }
  // Taking the curtain down, or changing its text, only repaints; the lease and its watcher are
  // left as they are, and the watcher ends by itself once curtained() is false.
  if (was_up) {
    refresh();
    return;
  }
  {
    std::lock_guard lock(lease_mu);
    lease = clock::now();
  }
  install_panic_hook();
  // The new generation retires any watcher left from an earlier curtain.
  uint64_t generation = ++curtain_gen;
  try {
    std::thread t = marrowvane_core::threads::spawn("marrowvane-curtain-lease", [generation] { watch_lease(generation); });
    t.detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "the curtain could not start its watch, so it stays down: {}", e.what());
    // With no watch running, the curtain is dropped again rather than left up without a lease.
    std::lock_guard lock(curtain_mu);
    curtain_text.reset();
    curtain_up_flag.store(false);
  }
  refresh();
}

void renew_curtain() {
  std::lock_guard lock(lease_mu);
  // Does nothing until a curtain has first been raised or after reset_for_tests; a later
  // lower-and-raise sets the lease afresh.
  if (lease) lease = clock::now();
}

bool curtained() {
  std::lock_guard lock(curtain_mu);
  return curtain_text.has_value();
}

bool curtain_shown() { return shown_now.load(); }

void set_dim(double level) {
  // NaN is zeroed first because std::clamp passes NaN through; then 1.5 becomes 1 and -0.2 becomes
  // 0.
  if (std::isnan(level)) level = 0;
  level = std::clamp(level, 0.0, 1.0);
  // Once any positive level is seen, frames stay shown, even at alpha 0 after the dim returns to
  // 0, until swap_dim_used clears the flag.
  if (level > 0) dim_used.store(true);
  bool changed;
  {
    std::lock_guard lock(dim_mu);
    changed = dim_level != level;
    dim_level = level;
  }
  if (changed) refresh();
}

bool swap_dim_used(bool value) { return dim_used.exchange(value); }

void set_flash(bool on) {
  // Unchanged state is a no-op; the new generation retires the previous blink thread.
  if (flashing.exchange(on) == on) return;
  uint64_t generation = ++flash_gen;
  if (!on) {
    blink_phase.store(false);
    refresh();
    return;
  }
  try {
    std::thread t = marrowvane_core::threads::spawn("marrowvane-overlay-blink", [generation] { blink(generation); });
    t.detach();
  } catch (const std::system_error&) {
    // The flash stays on without blinking until it is switched off.
  }
}

void set_laser(std::optional<Point> point) {
  {
    std::lock_guard lock(laser_mu);
    // An unchanged point returns without drawing.
    if (laser_seen == point) return;
    laser_seen = point;
    laser_draw = point;
  }
  if (MainQueue::instance().on_main_thread()) imp::draw();
  else draw_on_main();
}

std::optional<Point> laser() {
  std::lock_guard lock(laser_mu);
  return laser_seen;
}

std::vector<uint32_t> window_ids() {
  std::lock_guard lock(ids_mu);
  std::vector<uint32_t> out = screen_ids;
  if (dot_id) out.push_back(*dot_id);
  return out;
}

bool can_be_left_out() {
  auto s = current_surface();
  return s && s->left_out_of_captures();
}

void refresh() {
  // Serializes refreshes so each one reads and writes the look as a whole.
  std::lock_guard guard(refresh_mu);
  bool used = dim_used.load();
  double x;
  bool flash, phase, up;
  {
    std::lock_guard lock(dim_mu);
    x = dim_level;
    flash = flashing.load();
    phase = blink_phase.load();
    up = curtained();
  }
  Look next;
  // Under the curtain the alpha never drops below kCurtainAlpha, whatever the dim level.
  double normal = up ? std::max(x, kCurtainAlpha) : x;
  // The flash's bright phase paints white (at kCurtainAlpha under the curtain, else kFlashAlpha),
  // its dark phase uses the normal alpha, and without a flash the frames show only for a curtain
  // or a dim ever used.
  if (flash && phase) next = {.alpha = up ? kCurtainAlpha : kFlashAlpha, .shown = true, .white = true};
  else if (flash) next = {.alpha = normal, .shown = true};
  else next = {.alpha = normal, .shown = up || used};
  next.curtain = up;
  {
    std::lock_guard lock(look_mu);
    look = next;
  }
  if (MainQueue::instance().on_main_thread()) imp::draw();
  else draw_on_main();
}

void draw_on_main() {
  MainQueue::instance().post([] { imp::draw(); });
}

void imp::draw() {
  auto s = current_surface();
  if (!s) return;
  Look now;
  {
    std::lock_guard lock(look_mu);
    now = look;
  }
  std::vector<RawRect> listed = s->screens();
  // A hidden look asks for no frames, so the rebuild below tears them down.
  std::vector<RawRect> frames = now.shown ? listed : std::vector<RawRect>{};
  // Rebuilds only when the frame list changes, such as a screen added or the overlay shown or
  // hidden.
  if (frames != made_frames) {
    std::vector<uint32_t> ids = s->rebuild(frames);
    made_frames = frames;
    {
      std::lock_guard lock(ids_mu);
      screen_ids = std::move(ids);
    }
    uint64_t generation = ++rebuilds;
    // With no frames there is nothing to leave out of captures, so this generation counts as done.
    if (frames.empty()) raise_to(refiltered, generation);
    else start_refilter(generation);
  }
  double alpha = now.alpha;
  if (now.curtain && refiltered.load() < rebuilds.load()) alpha = 0;
  // An opaque surface gets alpha 1 only for a curtain or a white flash with nonzero alpha; a plain
  // dim of 0.4 becomes 0.
  if (!s->translucent()) alpha = (alpha > 0 && (now.curtain || now.white)) ? 1.0 : 0.0;
  Paint paint{.white = now.white, .alpha = alpha};
  // The text is drawn only under the curtain, never during the flash's white phase.
  if (now.curtain && !now.white) {
    std::lock_guard lock(curtain_mu);
    if (curtain_text) {
      paint.first = fmt::format("In use from {}", *curtain_text);
      paint.second = "Ctrl+Alt+Esc shows the screen here";
    }
  }
  if (!made_frames.empty()) s->paint(paint);

  std::optional<Point> point;
  {
    std::lock_guard lock(laser_mu);
    point = laser_draw;
  }
  // The dot needs a screen and finite coordinates; (100.4, 50.6) rounds to (100, 51), and the
  // frame is shifted up and left by half of kDotSize so the dot centres there.
  if (point && !listed.empty() && std::isfinite(point->x) && std::isfinite(point->y)) {
    RawRect frame{saturate_i32(std::round(point->x)) - kDotSize / 2, saturate_i32(std::round(point->y)) - kDotSize / 2, kDotSize,
                  kDotSize};
    auto id = s->dot(frame);
    // Only the first dot window records its id and asks for a refilter of the current rebuild
    // generation, so that it too is left out of captures.
    if (id && !dot_made) {
      dot_made = true;
      {
        std::lock_guard lock(ids_mu);
        dot_id = id;
      }
      start_refilter(rebuilds.load());
    }
  } else if (dot_made) {
    // Hides the dot; dot_made stays true, so a later point reuses the window without another
    // refilter.
    s->dot(std::nullopt);
  }
  // The curtain counts as shown only when it has nonzero alpha, frames exist and the latest
  // rebuild has been refiltered.
  note_shown(now.curtain && alpha > 0 && !made_frames.empty() && refiltered.load() >= rebuilds.load());
}

// Bumping curtain_gen and flash_gen ends the lease and blink threads, and clearing lock_started
// lets the lock command run again; the crash hooks and lock_argv stay installed, since hook_once
// cannot be reset.
void reset_for_tests() {
  {
    std::lock_guard lock(curtain_mu);
    curtain_text.reset();
    curtain_up_flag.store(false);
  }
  {
    std::lock_guard lock(lease_mu);
    lease.reset();
  }
  ++curtain_gen;
  flashing.store(false);
  blink_phase.store(false);
  ++flash_gen;
  dim_used.store(false);
  {
    std::lock_guard lock(dim_mu);
    dim_level = 0;
  }
  {
    std::lock_guard lock(laser_mu);
    laser_seen.reset();
    laser_draw.reset();
  }
  {
    std::lock_guard lock(look_mu);
    look = {};
  }
  {
    std::lock_guard lock(ids_mu);
    screen_ids.clear();
    dot_id.reset();
  }
  {
    std::lock_guard lock(hooks_mu);
    surface.reset();
    refilter = nullptr;
    shown_watcher = nullptr;
  }
  made_frames.clear();
  dot_made = false;
  shown_now.store(false);
  lock_started.store(false);
}

}  // namespace marrowvane_platform::overlay
