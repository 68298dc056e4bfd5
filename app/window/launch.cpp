/*
 * Opens and drives the application's OpenGL windows: the main window, which each frame drains the
 * main-thread queue, honours quit requests and either shows a link problem or steps the UI frame,
 * and a message window that grows to fit its text. Both runners bind the main queue to this thread
 * and make the window's `wake` the waker of the queue and the instance, so work posted from other
 * threads ends the idle wait. Helpers parse the size text, choose files through the desktop portal
 * with zenity as a fallback, open the tray, and can write a JSON map of each frame's widgets.
 */
#include "app/window/launch.h"

#include <fmt/format.h>
#include <imgui.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/core_handle.h"
#include "app/instance.h"
#include "app/logging.h"
#include "app/ui/headless.h"
#include "app/ui/trace.h"
#include "app/ui/views/app.h"
#include "app/window/frame.h"
#include "app/window/gl_commands.h"
#include "app/window/page.h"
#include "core/ascii.h"
#include "core/child_signals.h"
#include "platform/linux/appearance.h"
#include "platform/linux/file_chooser.h"
#include "platform/linux/status_notifier.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/main_queue.h"

namespace marrowvane {

namespace mc = marrowvane_core;

namespace {

// The renderer's name, null until `note_renderer` first runs; the first name recorded stays.
std::atomic<const char*> g_renderer{nullptr};
// Set from any thread by `request_window_quit` and read in every frame. Nothing in this file
// clears it, so any window run after it is set closes in its first frame.
std::atomic<bool> g_quit_requested{false};

// Trims spaces and drops one leading '+', which from_chars does not accept, then requires the
// whole rest to parse: " 2.5 " gives 2.5, while "12px" and "" give none.
std::optional<float> read_float(std::string_view s) {
  s = marrowvane_core::ascii::trim(s, marrowvane_core::ascii::kSpaces);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Drawn in the main window when its core cannot be shown, and in the message window; gives the
// height the message needs.
float message_panel(std::string_view message, bool with_ok, window::GlWindow& w) {
  ui::begin_main_window();
  const auto drawn = message_body(message, with_ok);
  // OK closes the window, but the panel is still ended and its height still returned for this
  // frame.
  if (drawn.ok) w.close();
  ui::end_main_window();
  return drawn.height;
}

void take_show_request(window::GlWindow& w) {
  // The exchange clears the request, so one request shows the window once even when later frames
  // look again.
  if (instance::SHOW_REQUESTED.exchange(false)) w.show_and_focus();
}

void wake_window() { window::GlWindow::wake(); }

void close_if_quit_requested(window::GlWindow& w) {
  if (g_quit_requested.load()) w.close();
}

mc::Result<std::unique_ptr<marrowvane_platform::tray::TrayHost>> open_tray(marrowvane_platform::tray::Handlers h) {
  auto opened = marrowvane_platform::linux_::StatusNotifierTray::open(std::move(h));
  if (!opened) {
    // The bus library's own words name a helper program it tried to start, which tells the user
    // nothing; what matters is that there is no tray to show an icon in.
    mc::log::debug("marrowvane::tray::real", "the session bus did not answer: {}", opened.error().chain());
    return mc::fail("no session bus or tray host is available");
  }
  // Converts the StatusNotifier tray to the TrayHost pointer the caller takes.
  return std::unique_ptr<marrowvane_platform::tray::TrayHost>(std::move(*opened));
}

const char* env_or_null(const char* name) { return std::getenv(name); }

// Records each frame's items and writes them as JSON when they changed: a sibling file renamed
// over the map, so a reader never sees half of one.
class WidgetMap {
 public:
  explicit WidgetMap(std::filesystem::path path) : path_(std::move(path)) {}
  // Must be paired with `end` in the same frame: the UI's current trace points at this map's trace
  // until `end` detaches it.
  void begin() {
    trace_.clear();
    ui::set_current_trace(&trace_);
  }
  void end() {
    ui::set_current_trace(nullptr);
    std::string text = trace_.to_json();
    // Unchanged JSON is not written again, so a still screen costs no writes.
    if (text == written_) return;
    const std::filesystem::path part = path_.string() + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << text;
      // A failed write leaves the previous map in place, and `written_` stays old so the next
      // frame tries again.
      if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(part, path_, ec);
    // Only a rename that succeeded counts as written.
    if (!ec) written_ = std::move(text);
  }

 private:
  std::filesystem::path path_;
  ui::Trace trace_;
  std::string written_;
};

// The file chooser through zenity, run from an argument vector (no shell), so a computer's
// name in the title cannot become a command. Nothing chosen or no zenity: no files.
std::vector<std::filesystem::path> zenity_files(const std::string& title) {
  int out[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 onto stdout gives fd 1 a copy without
  // that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{"zenity", "--file-selection", "--multiple", "--separator=\n", "--title=" + title};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const mc::ChildSignals signals;
  const int spawned = ::posix_spawnp(&pid, "zenity", &actions, signals.attr(), argv.data(), environ);
  // The parent's write end is closed next, after the spawn, so the read loop reaches end of file
  // once zenity exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A cancel or a failure (non-zero exit, or killed) discards anything printed, so the caller
    // gets no files.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
  } else {
    // posix_spawnp returns the error number itself rather than setting errno.
    mc::log::warn("marrowvane::ui", "no file chooser: {}", std::strerror(spawned));
  }
  ::close(out[0]);
  std::vector<std::filesystem::path> paths;
  size_t at = 0;
  // Splits on newlines and skips empty lines: "a\nb\n" gives "a" and "b".
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) paths.emplace_back(std::move(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return paths;
}

// The desktop portal's chooser, attached to the main window; zenity where no portal answers.
std::vector<std::filesystem::path> choose_files(const std::string& title, const std::string& parent) {
  // `parent` is the window's handle string, empty when there is no X11 id.
  auto chosen = marrowvane_platform::linux_::portal_choose_files(title, parent);
  if (chosen) return std::move(*chosen);
  mc::log::debug("marrowvane::ui", "no portal file chooser, trying zenity: {}", chosen.error().chain());
  return zenity_files(title);
}

}  // namespace

// Reads WIDTHxHEIGHT, split at the first 'x': "1200x800" gives 1200 by 800, while "1200", "0x800"
// and "nanx5" all fall back to the default.
std::pair<float, float> window_size_from(std::optional<std::string_view> text) {
  if (!text) return kDefaultWindowSize;
  const auto x = text->find('x');
  if (x == std::string_view::npos) return kDefaultWindowSize;
  auto w = read_float(text->substr(0, x));
  auto h = read_float(text->substr(x + 1));
  // A size the window system cannot open would leave the user with no window at all.
  const auto usable = [](std::optional<float> v) { return v && std::isfinite(*v) && *v >= 1; };
  if (!usable(w) || !usable(h)) return kDefaultWindowSize;
  return {*w, *h};
}

window::Options main_window_options(std::optional<std::string_view> size_text, bool minimised) {
  window::Options o;
  o.title = "Marrowvane";
  o.app_id = "app.marrowvane.desktop";
  std::tie(o.width, o.height) = window_size_from(size_text);
  o.min_size = kMinimumWindowSize;
  o.minimised = minimised;
  o.setup = install_page_look;
  // The main window reports close presses to the frame rather than closing at once.
  o.hold_close_button = true;
  return o;
}

MessageDrawn message_body(std::string_view message, bool with_ok) {
  MessageDrawn out;
  ImGui::Dummy(ImVec2(0, 8));
  // Wrapped at the window's edge, so the last words (what to do) are always seen.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(message.data(), message.data() + message.size());
  ImGui::PopTextWrapPos();
  // The right edge of the wrapped text, for a caller sizing a window to it.
  out.text_right = ImGui::GetItemRectMax().x;
  if (with_ok) {
    ImGui::Dummy(ImVec2(0, 12));
    out.ok = ImGui::Button("OK");
  }
  // The height the content needs: the cursor after the last item, minus the spacing added after
  // it, plus the bottom padding.
  out.height = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + ImGui::GetStyle().WindowPadding.y;
  return out;
}

window::Options message_window_options() {
  window::Options o;
  o.title = "Marrowvane";
  o.app_id = "app.marrowvane.desktop";
  std::tie(o.width, o.height) = kMessageWindowSize;
  o.resizable = false;
  o.setup = install_page_look;
  return o;
}

std::optional<std::string_view> renderer() {
  const char* r = g_renderer.load();
  return r ? std::optional<std::string_view>(r) : std::nullopt;
}

window::Options note_renderer(window::Options options) {
  const char* none = nullptr;
  // Swaps only when nothing is recorded yet; the options pass through unchanged.
  g_renderer.compare_exchange_strong(none, "OpenGL");
  return options;
}

mc::Status run_window(std::shared_ptr<CoreHandle> handle, bool start_minimised) {
  // MARROWVANE_WINDOW gives the starting size as WIDTHxHEIGHT.
  const char* size_env = std::getenv("MARROWVANE_WINDOW");
  auto options = note_renderer(main_window_options(
      size_env ? std::optional<std::string_view>(size_env) : std::nullopt, start_minimised));
  auto opened = window::GlWindow::open(options);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  auto& win = **opened;
  auto& queue = marrowvane_platform::MainQueue::instance();
  // The queue is claimed and every waker installed before the loop starts, so posts made meanwhile
  // still wake it.
  queue.claim_main_thread();
  queue.set_waker(wake_window);
  instance::set_window_waker(wake_window);
  handle->set_waker(wake_window);
  if (auto drawn_by = renderer()) handle->note_renderer(*drawn_by);
  auto app = std::make_shared<ui::App>();
  const char* tab = env_or_null("MARROWVANE_TAB");
  app->page = ui::page_from_tab(tab ? std::optional<std::string_view>(tab) : std::nullopt);
  app->core_here = handle->in_process();
  app->detailed_log = logging::DETAILED_THIS_RUN.load();
  wire_settings(app->settings, *handle);
  const char* scroll = env_or_null("MARROWVANE_SCROLL");
  app->settings.held_scroll = ui::scroll_from(scroll ? std::optional<std::string_view>(scroll) : std::nullopt);
  if (const char* welcome = env_or_null("MARROWVANE_WELCOME"); welcome && *welcome) app->welcome = welcome;
  if (env_or_null("MARROWVANE_REPORT")) app->report = ui::ReportForm{};
  frame::Frame frame(handle, app, open_tray, std::chrono::steady_clock::now());
  // The X11 id as "x11:" and lower-case hex, the form handed to the portal as the parent.
  const std::string parent = win.x11_id() ? fmt::format("x11:{:x}", win.x11_id()) : std::string();
  frame.set_file_chooser([parent](const std::string& title) { return choose_files(title, parent); });
  frame.set_system_look(marrowvane_platform::linux_::system_prefers_light);
  if (const char* shot = env_or_null("MARROWVANE_SCREENSHOT")) frame.set_screenshot(std::filesystem::path(shot));
  window::GlCommands commands(win);
  // A test-only widget map: what each frame drew, where, written whenever it changes.
  std::optional<WidgetMap> widget_map;
  if (const char* map = env_or_null("MARROWVANE_WIDGET_MAP"); map && *map) widget_map.emplace(map);
  bool exited = false;
  win.run([&](window::GlWindow& w) {
    // Here a show request goes to the frame, not straight to the window as in the message window.
    if (instance::SHOW_REQUESTED.exchange(false)) frame.ask_reopen();
    queue.drain();
    close_if_quit_requested(w);
    if (auto problem = handle->link_problem()) {
      // A core that stopped after it was drawn leaves its last View in place under a notice;
      // one never drawn, or of another build, leaves nothing to show.
      if (problem->kind != LinkProblem::Kind::NotRunning || !handle->view_arrived()) {
        message_panel(problem->message(), false, w);
        // Returning skips `frame.step`, so the UI is not stepped while the message is shown.
        return;
      }
      // Set only while empty, so the notice keeps the first problem's text.
      if (!app->link_problem) app->link_problem = ui::LinkNotice{std::string(problem->message()), problem->explanation()};
    }
    if (widget_map) widget_map->begin();
    frame.step(commands, std::chrono::steady_clock::now(), mc::clock::current().wall_ms());
    if (widget_map) widget_map->end();
    // `exited` makes `frame.exit` run once: in the frame where closing is first seen, or after
    // `run` returns if it never was.
    if (w.closing() && !exited) {
      exited = true;
      frame.exit();
    }
  });
  if (!exited) frame.exit();
  // The handle's waker is cleared so it no longer wakes a loop that has ended.
  handle->set_waker(nullptr);
  return {};
}

void request_window_quit() {
  // The flag is read in the next frame, and the wake ends the idle wait so that frame comes at
  // once.
  g_quit_requested = true;
  wake_window();
}

mc::Status show_message_window(std::string message) {
  auto opened = window::GlWindow::open(note_renderer(message_window_options()));
  if (!opened) return tl::unexpected(std::move(opened.error()));
  auto& queue = marrowvane_platform::MainQueue::instance();
  queue.claim_main_thread();
  queue.set_waker(wake_window);
  instance::set_window_waker(wake_window);
  // The same test hook as the main window's: one picture, once the message has settled.
  std::optional<std::filesystem::path> shot;
  if (const char* path = env_or_null("MARROWVANE_SCREENSHOT")) shot = std::filesystem::path(path);
  const char* after = env_or_null("MARROWVANE_SCREENSHOT_AFTER");
  // The delay is capped at one hour.
  const auto shot_at = std::chrono::steady_clock::now() +
                       std::chrono::seconds(std::min<uint64_t>(
                           frame::screenshot_delay(after ? std::optional<std::string_view>(after) : std::nullopt), 3600));
  (*opened)->run([&](window::GlWindow& w) {
    take_show_request(w);
    queue.drain();
    close_if_quit_requested(w);
    const float needed = message_panel(message, true, w);
    // The window grows to the whole message rather than cutting it off.
    const auto [width, height] = w.size();
    // Half a point of slack keeps rounding from resizing every frame; the window only grows here.
    if (needed > static_cast<float>(height) + 0.5f) w.resize(width, static_cast<int>(std::ceil(needed)));
    if (shot) {
      // While a picture is pending, frames come at least every 200 ms even without input, so the
      // shot time is noticed.
      w.set_idle_wait(std::chrono::milliseconds(200));
      if (std::chrono::steady_clock::now() >= shot_at) {
        w.capture_next_frame_pixels([path = *shot](uint32_t pw, uint32_t ph, std::vector<uint8_t> rgba) {
          if (auto written = frame::write_screenshot(path, pw, ph, rgba); written)
            mc::log::info("marrowvane::ui", "screenshot written to {}", path.string());
          else
            mc::log::error("marrowvane::ui", "screenshot: {}", written.error().chain());
        });
        // Cleared so that only one picture is asked for.
        shot.reset();
      }
    }
  });
  return {};
}

}  // namespace marrowvane
