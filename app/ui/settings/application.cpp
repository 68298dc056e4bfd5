// "Application", "Update", "Labs", "Help", "Connection history", "Network" and the screen
// sections.
#include <imgui.h>

#include <fmt/format.h>

#include "app/ipc/hello.h"
#include "app/ui/look.h"
#include "app/ui/settings/sections.h"
#include "app/ui/views/app.h"
#include "app/ui/views/setup.h"
#include "app/ui/widgets.h"
#include "core/log.h"
#include "core/utf8.h"

namespace marrowvane::ui::settings {

namespace w = widgets;

namespace {

// With no `open` hook set, the button does nothing. Any failure comes back later through
// `open_error` and is shown by open_failure, not here.
void open_with_system(Section& s, const std::string& what) {
  if (s.state.open) s.state.open(what);
}

// Where opening `what` failed, the path to open by hand, under its button.
void open_failure(Section& s, const std::optional<std::string>& what) {
  // Taken in before the check, so an answer received since the last frame shows now. The error
  // shows only when its path equals `what`, so each failure appears under its own buttons; a null
  // `what` shows nothing.
  s.state.take_open_answers();
  if (what && s.state.open_error && s.state.open_error->first == *what)
    w::small_label(s.state.open_error->second, palette().warning);
}

// The bare host is the button's text; the full address is what that button opens.
constexpr std::string_view kSiteHost = "marrowvane.app";
constexpr std::string_view kSite = "https://marrowvane.app";
constexpr std::string_view kDownloads = "https://marrowvane.app/download";

void appearance_row(Section& s) {
  using A = marrowvane_core::config::Appearance;
  const Palette& p = palette();
  row_label("Appearance");
  static constexpr std::pair<const char*, A> kChoices[] = {{"System", A::System}, {"Light", A::Light}, {"Dark", A::Dark}};
  // Pushed once around the whole loop and popped after it, so the three choices sit closer
  // together than other buttons.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, 4));
  bool first = true;
  for (const auto& [text, value] : kChoices) {
    // Every choice but the first joins the line of the one before it.
    if (!first) w::same_line();
    first = false;
    const bool current = s.copy.appearance == value;
    // The palette holds 0–255 channels and the toolkit takes 0–1 floats: 255 becomes 1.0, 128
    // about 0.5.
    ImGui::PushStyleColor(ImGuiCol_Text, current ? ImVec4(p.text.r / 255.f, p.text.g / 255.f, p.text.b / 255.f, 1)
                                                 : ImVec4(p.text_secondary.r / 255.f, p.text_secondary.g / 255.f,
                                                          p.text_secondary.b / 255.f, 1));
    // The current choice still sends: a click always stores what it shows.
    if (w::button(text, true, current)) {
      // Structured bindings cannot be captured by a lambda before C++20, so the value goes through
      // a plain local.
      const A v = value;
      s.link.change_config([v](Config& c) { c.appearance = v; });
    }
    // Popped inside the loop, so each button has exactly one colour pushed for it.
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleVar();
}

// `key` points at the Config member being edited, so one row serves both the arrival and the
// leaving command.
void command_row(Section& s, std::string_view label, EditBuffer& buffer, std::string Config::*key) {
  row_label(label);
  // A limit of 0 sets no character limit. `committed` means the field lost focus holding text
  // unlike `adopted`.
  FieldResult r = text_field(label, buffer, 240, 0, "a command");
  // Sent only when the text differs from the local copy of the setting, so leaving the field
  // unchanged sends nothing.
  if (r.committed && buffer.text != s.copy.*key) {
    // Stored exactly as typed: blanks are part of a shell command.
    std::string v = buffer.text;
    // `adopted` is set to what is sent, so the same text does not count as a new commit on a later
    // frame.
    buffer.adopted = v;
    s.link.change_config([key, v](Config& c) { c.*key = v; });
  }
  // While the field is focused, the user's typing is kept. Once it is not, a configured value
  // unlike `adopted` replaces the buffer, so a change made elsewhere shows up.
  adopt_configured_text(buffer, r.focused, s.view.config.*key, false);
}

void application_buttons(Section& s) {
  if (w::button("Bring pointer home")) s.link.send(ipc::Request::ReturnHome{});
  w::same_line();
  // Looked up once for the whole row, so open_failure below matches its error to the same path the
  // button opened. With no folder known, the button does nothing and no error is shown.
  const auto config_dir = Config::dir();
  if (w::button("Open config folder")) {
    if (config_dir) open_with_system(s, config_dir->string());
  }
  w::same_line();
  // Only sets a flag; closing is left to whoever reads `closing`.
  if (w::button("Quit Marrowvane")) s.state.closing = true;
  // Called after all three buttons, so an error opening the folder appears under the row.
  open_failure(s, config_dir ? std::optional(config_dir->string()) : std::nullopt);
}

void version_row(Section& s) {
  w::small_label(fmt::format("Version {}", ipc::APP_VERSION), palette().text_muted);
  w::same_line();
  w::dot();
  w::same_line();
  // Shows the bare host but opens the full address.
  if (w::button(kSiteHost, true)) open_with_system(s, std::string(kSite));
}

}  // namespace

void application_section(Section& s) {
  const Palette& p = palette();
  appearance_row(s);
  w::hint("System follows what this computer is set to, and turns with it when it turns.");
  space(11);
  // A local copy: toggle_row flips it in place, and the config hears of it only after the login
  // list has taken the change.
  bool login = s.copy.autostart;
  if (toggle_row("Start when I sign in",
                 "Marrowvane is up and sharing by the time you reach the desktop, so the pointer crosses without you "
                 "opening anything.",
                 login)) {
    // The login list changes first: the setting follows only what really happened.
    std::optional<std::string> failure = s.state.set_autostart ? s.state.set_autostart(login) : std::nullopt;
    // Without a set_autostart hook there is no failure, so the config still changes.
    if (failure) {
      // The message stays from frame to frame until a later toggle succeeds and clears it.
      s.state.autostart_error = fmt::format("Could not change the login setting: {}", *failure);
    } else {
      s.state.autostart_error.reset();
      s.link.change_config([login](Config& c) { c.autostart = login; });
    }
  }
  if (s.state.autostart_error) {
    w::small_label(*s.state.autostart_error, p.warning);
    space(9);
  }
  // Each switch row is handed a pointer to the Config member it flips, so the row itself reads and
  // stores that member.
  switch_row(s, "Keep this computer awake while another is using it",
             "Its own keyboard and mouse are idle then, which is what would put it to sleep. The display is woken "
             "when the pointer arrives either way.",
             &Config::keep_awake);
  switch_row(s, "Start minimized", "Opens in the background rather than putting the window in front of you.",
             &Config::start_minimized);
  switch_row(s, "Show your phone's notifications on this computer too",
             "As well as the cards in this window, which is where they are either way. What a phone sends at all is "
             "decided on the phone.",
             &Config::notification_toasts);
  switch_row(s, "Tell me when computers come and go",
             "A notification when another computer comes online or goes off, and when files sent here have landed, "
             "while this window is not in front. A computer that drops and is back within a minute and a half is not "
             "mentioned, nor is anything that connects as Marrowvane starts.",
             &Config::announce_computers);
  switch_row(s, "Install updates by itself",
             "A new version is downloaded when it comes out and installed once nobody has used Marrowvane for a few "
             "minutes, never while the pointer, a screen or a connection is going through it. Off, it waits for you "
             "to click Install.",
             &Config::install_updates);
  application_buttons(s);
  space(10);
  // Each command keeps its own edit buffer, so typing in one survives while the other commits.
  command_row(s, "When the pointer arrives", s.app.edits.enter_command, &Config::enter_command);
  command_row(s, "When it leaves", s.app.edits.exit_command, &Config::exit_command);
  w::hint("Run through your shell, as you, whenever the pointer comes to this computer or goes -- your own to another "
          "computer, or another computer's here. MARROWVANE_EVENT is enter or exit, MARROWVANE_ROLE is driving or "
          "driven, and MARROWVANE_PEER names the other computer. For switching a monitor's input, a keyboard's "
          "light, or a note in a log.");
  space(6);
  w::hint("Ctrl+Alt+Esc brings the pointer home from any computer, whatever else is going on.");
  space(2);
  w::hint("Closing the window keeps Marrowvane running in the background. Use Quit to stop sharing.");
  space(2);
  version_row(s);
}

void update_section(Section& s, PageSlots& slots) {
  const Palette& p = palette();
  const ipc::State& u = s.view.status.update;
  // Names the computer that asked by its known name, or by the raw id when it is not among the
  // known computers; shows nothing when no computer asked.
  auto asker = [&] {
    if (const auto& by = s.view.status.update_asked_by) {
      auto it = s.view.engine.known.find(*by);
      w::hint(fmt::format("{} runs a newer Marrowvane, and asked this computer to look.",
                          it != s.view.engine.known.end() ? it->second.name : *by));
    }
  };
  // Current shows nothing at all. Every other kind ends in its own return, so no case falls
  // through.
  switch (u.kind) {
    case ipc::State::Kind::Current:
      return;
    case ipc::State::Kind::Found:
      w::small_label(fmt::format("Version {} is out. This one is {}.", u.available.version, ipc::APP_VERSION),
                     p.text_secondary);
      asker();
      space(8);
      // A blocked update offers only a button opening `available.notes`, and never the install
      // button.
      if (u.blocked) {
        w::small_label(*u.blocked, p.warning);
        space(8);
        if (w::button("Open the download page")) open_with_system(s, u.available.notes);
        return;
      }
      // Unlike `blocked`, `by_hand` is only a warning above the button, and install is still
      // offered.
      if (u.by_hand) {
        w::small_label(*u.by_hand, p.warning);
        space(8);
      }
      // Nothing is installed here: the found version is left in `slots.install` for the page to
      // act on.
      if (w::button(fmt::format("Install {}", u.available.version), false, true)) slots.install = u.available;
      w::hint("Marrowvane closes while it installs, and opens again when it is done.");
      return;
    case ipc::State::Kind::Ready:
      w::small_label(fmt::format("Version {} is downloaded. This one is {}.", u.available.version, ipc::APP_VERSION),
                     p.text_secondary);
      asker();
      space(8);
      if (w::button(fmt::format("Install {} now", u.available.version), false, true)) slots.install = u.available;
      // The extra sentence about installing by itself appears only while that setting is on.
      w::hint(s.view.config.install_updates
                  ? "Otherwise it installs by itself once nobody has used Marrowvane for a few minutes. It closes "
                    "while it installs, and opens again when it is done."
                  : "Marrowvane closes while it installs, and opens again when it is done.");
      return;
    case ipc::State::Kind::Working:
      w::small_label(u.text, p.text_secondary);
      return;
    case ipc::State::Kind::Failed:
      w::small_label(fmt::format("The update did not install: {}", u.text), p.warning);
      space(8);
      // A failed install points at the fixed downloads address rather than any version's own
      // notes.
      if (w::button("Open the download page")) open_with_system(s, std::string(kDownloads));
      return;
  }
}

void labs_section(Section& s) {
  // Read before switch_row can change it, so the note below appears only when Labs was off at the
  // start of this frame.
  const bool was = s.copy.labs;
  switch_row(s, "Show features in Labs",
             "Sharing this computer's internet connection, port forwards, and Use as a screen on a computer or a "
             "phone. They work, but have not yet been tried on every kind of computer, so they are kept out of the "
             "way until you ask for them.",
             &Config::labs);
  const Config& c = s.copy;
  // One of the Labs features is configured here: sharing an internet connection, using another's,
  // open ports, or forwards.
  if (!was && (c.share_internet || c.internet_via || !c.open_ports.empty() || !c.forwards.empty())) {
    w::small_label("Shown anyway: one of them is in use on this computer", palette().text_muted);
    space(6);
  }
  w::hint("Hiding them turns nothing off. Something in Labs that goes wrong is worth a report: Send a report, under "
          "Help.");
}

void help_section(Section& s) {
  if (w::button("Send a report…")) {
    // Opens the form only if none is open, so a second click keeps what is already typed.
    if (!s.app.report) s.app.report = ReportForm{};
  }
  w::hover_text("Tell us what went wrong, with this computer's log and settings attached.");
  w::same_line();
  const auto cache_dir = Config::cache_dir();
  // Null when there is no cache folder; the button then does nothing and open_failure shows
  // nothing.
  const auto log_file = cache_dir ? std::optional((*cache_dir / "marrowvane.log").string()) : std::nullopt;
  if (w::button("Show the log")) {
    if (log_file) open_with_system(s, *log_file);
  }
  w::hover_text("The folder the log is kept in, with this run's selected");
  w::same_line();
  if (w::button("Show the setup again")) {
    ui::restart_setup(s.app, s.view);
  }
  w::hover_text("The steps shown on the first start: permissions, adding a computer, and trying it");
  // Placed after the three buttons, so a failure to open the log shows under them.
  open_failure(s, log_file);
  space(8);
  switch_row(s, "Keep a detailed log next time",
             "The next time Marrowvane starts it writes down much more of what it does, for that run only, and this "
             "box clears itself. For when somebody helping you asks for it.",
             &Config::detailed_log);
  // `app.detailed_log` describes this run, apart from the switch above, which only takes effect on
  // the next start.
  if (s.app.detailed_log) {
    w::small_label("This run's log is the detailed one", palette().text_muted);
    space(6);
  }
  switch_row(s, "Send crash reports",
             "When Marrowvane stops with an error, the next start sends where it failed and the error's message, with "
             "names, addresses and keys cut out -- not the log, the settings or anything copied. Off, it asks first.",
             &Config::crash_reports);
  if (const auto& sent = s.view.status.crashes_sent) {
    w::small_label(fmt::format("Crashes from an earlier run were sent, as {}", *sent), palette().text_muted);
    space(6);
  }
  w::hint("Marrowvane keeps a log of what it does on this computer, for this run and the one before. Nothing in it "
          "leaves the computer unless you send a report, or pass one on yourself.");
}

void connection_history_section(Section& s, PageSlots& slots) {
  const auto& lines = s.app.history.lines(s.view, s.app.now_ms);
  const Palette& p = palette();
  if (lines.empty()) {
    w::small_label("No connections yet", p.text_secondary);
  } else {
    // Reached only when `lines` is not empty, so front() is valid. 1 line reads "1 connection
    // kept", 3 read "3 connections kept".
    w::small_label(fmt::format("{} connection{} kept · the newest with {}", lines.size(), lines.size() == 1 ? "" : "s",
                               lines.front().name),
                   p.text_secondary);
  }
  w::same_line();
  // Only raises a slot; the page opens the history itself.
  if (w::button("Show connection history  ›", true)) slots.open_history = true;
  space(4);
  w::hint("When this computer connected to each of the others, how, what each connection was used for and how it "
          "ended. The place to look when a computer keeps dropping, or \"just stopped\".");
}

namespace {

void cable_phones_row(Section& s, size_t phones) {
  // Called only with a count above zero. 1 gets a singular sentence; every other count uses the
  // plural.
  w::small_label(phones == 1 ? std::string("1 phone uses the cable by itself when plugged in")
                             : fmt::format("{} phones use the cable by themselves when plugged in", phones),
                 palette().info);
  w::same_line();
  // Sent as a request; the list empties when the config that comes back no longer holds these
  // phones.
  if (w::button("Forget", true)) s.link.send(ipc::Request::ForgetCablePhones{});
  w::hover_text("Each phone shows its files again when plugged in, and is offered Use the cable rather than switched "
                "without asking.");
}

}  // namespace

void network_section(Section& s) {
  const Palette& p = palette();
  const auto& st = s.view.status;
  row_label("This computer");
  // No endpoint yet means the side doing the networking has not reported one.
  if (!st.endpoint) {
    w::small_label("starting…", p.text_muted);
  } else {
    // Only the first 16 characters of the id are shown; a shorter id is shown whole.
    w::small_label(st.endpoint->first.substr(0, 16), p.text);
    w::same_line();
    w::small_label(fmt::format("udp {}", st.endpoint->second), p.text_muted);
  }
  row_label("Relay");
  // No relay report yet reads as connecting. "Connected" needs both an address and the second
  // flag.
  if (!st.relay) {
    w::small_label("connecting…", p.text_muted);
  } else if (st.relay->first && st.relay->second) {
    w::small_label(fmt::format("connected · {}", *st.relay->first), p.text_secondary);
  } else {
    // Without a relay address there is no relay to be connected to: nothing is wrong.
    w::small_label("not connected", st.relay->first ? p.warning : p.text_muted);
  }
  w::hint("Computers on the same network connect directly. Anywhere else, a direct path is punched through both "
          "routers, with a relay as the fallback. The relay only ever sees encrypted traffic.");
  space(10);
  row_label("Use my own relay");
  EditBuffer& relay = s.app.edits.relay;
  const RelayTexts texts = relay_texts(public_relays_known());
  FieldResult r = text_field("Use my own relay", relay, 240, 0, texts.placeholder);
  if (r.committed) {
    // Blanks around the address are dropped before comparing and storing, unlike the command rows.
    // `adopted` keeps the raw text, so the same typing does not commit again.
    std::string v(marrowvane_core::utf8::trim(relay.text));
    relay.adopted = relay.text;
    if (v != s.copy.relay_url) s.link.change_config([v](Config& c) { c.relay_url = v; });
  }
  adopt_configured_text(relay, r.focused, s.view.config.relay_url, false);
  // `relay_setting` is what the running relay was started with; a different stored address waits
  // for a restart.
  if (s.copy.relay_url != st.relay_setting) {
    w::same_line();
    w::small_label("restart to apply", p.warning);
  }
  w::hint(texts.relay_hint);
  space(10);
  // Read before the switch can flip it, so the status below matches the setting at the start of
  // this frame.
  const bool bt = s.copy.bluetooth_discovery;
  switch_row(s, "Find computers over Bluetooth",
             "For networks that block the usual discovery: guest Wi-Fi with devices hidden from each other, a "
             "conference network, a firewall that eats broadcasts. Bluetooth carries only a name and an address, "
             "never your keyboard, clipboard or screen: the computers find each other that way and connect over the "
             "network as they always do. Off until you switch it on.",
             &Config::bluetooth_discovery);
  // Phones by cable: on a core of this build's own system, which carries phones on a USB cable.
  if (s.view.facts.os == marrowvane_core::device::Os::Linux) {
    space(10);
    switch_row(s, "Phones by cable",
               "An Android phone plugged in to this computer can carry its connection over the cable rather than the "
               "Wi-Fi. Nothing changes until you choose Use the cable on it; from then on, while it is plugged in, the "
               "phone shows Marrowvane rather than its files.",
               &Config::phones_by_cable);
    // `cables_running` tells whether cable carrying is active now; a setting that disagrees takes
    // effect only after a restart.
    if (s.copy.phones_by_cable != st.cables_running) w::small_label("restart to apply", p.warning);
    // The Forget row appears only when at least one phone has chosen the cable.
    if (const size_t n = s.copy.cable_phones.size(); n > 0) cable_phones_row(s, n);
  }
  using B = ipc::BluetoothState;
  const auto& state = st.bluetooth;
  if (bt) {
    // On, but with no report or still Off, the service has not started under the new setting.
    if (!state || state->kind == B::Kind::Off) {
      w::small_label("restart to apply", p.warning);
    } else if (state->kind == B::Kind::Ready) {
      w::small_label("Looking, and findable", p.info);
    } else {
      // Any other kind means it could not start, and `reason` says why.
      w::small_label(state->reason, p.warning);
    }
  } else if (state && state->kind == B::Kind::Ready) {
    // Switched off while still Ready: the running service goes on advertising until the next
    // start.
    w::small_label("Still findable until Marrowvane restarts", p.warning);
  }
}


}  // namespace marrowvane::ui::settings
