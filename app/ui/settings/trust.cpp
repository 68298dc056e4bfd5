// "This computer", "Account", "Blocked computers", "Forgotten computers", "Adding a computer",
// "Keyboard" and "Terminals".
#include <imgui.h>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/settings/sections.h"
#include "app/ui/views/app.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/setup.h"
#include "app/ui/widgets.h"
#include "core/net.h"
#include "core/shortcuts.h"
#include "core/utf8.h"

namespace marrowvane::ui::settings {

namespace w = widgets;

namespace {

// Builds a ConfigLink over the core link. The getter keeps the latest View in a shared holder, so
// the returned Config reference stays valid until the next get or until the last copy of the
// ConfigLink is gone. Changes pass straight to change_config. The link is captured by reference,
// so the ConfigLink must not outlive it.
ConfigLink config_link(CoreLink& link) {
  auto keep = std::make_shared<std::shared_ptr<const ipc::View>>();
  return ConfigLink{
      [&link, keep]() -> const Config& {
        *keep = link.view();
        return (*keep)->config;
      },
      [&link](const std::function<void(Config&)>& change) { link.change_config(change); }};
}

// Width of a small button for this text: its width in the small face plus 18 for padding. The end
// pointer is passed because a string_view need not be null-terminated.
float small_button_width(std::string_view text) {
  push_face(Face::Small);
  float wdt = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 18;
  pop_face();
  return wdt;
}

}  // namespace

// Edits the device name. Each keystroke stamps name_edited_at. Enter, or leaving the field after
// an edit, commits at once; IsItemDeactivated refers to the text field just drawn. Otherwise the
// name goes out after a pause in typing.
void this_computer_section(Section& s) {
  TypedEdits& e = s.app.edits;
  row_label("Name");
  FieldResult r = text_field("Name", e.name, 240, 64);
  // When state.now is set, it replaces the steady clock, so the pause can be measured against a
  // chosen time.
  const auto now = s.state.now ? s.state.now() : std::chrono::steady_clock::now();
  if (r.changed) e.name_edited_at = now;
  if (r.committed || (ImGui::IsItemDeactivated() && e.name_edited_at)) {
    commit_name(e, config_link(s.link));
    // A name that trims to nothing is not kept in the field; the field is reset to the configured
    // name.
    if (marrowvane_core::utf8::trim(e.name.text).empty()) e.name.set(s.view.config.device_name);
  } else {
    // Half a second after the last key the name goes out, still being edited.
    commit_name_after_pause(e, config_link(s.link), now);
  }
  // Is told whether the field has focus and whether an edit is pending, alongside the configured
  // name from the current view.
  adopt_configured_text(e.name, r.focused, s.view.config.device_name, e.name_edited_at.has_value());
  w::hint("Shown on your other computers and in the layout.");
}

// Draws one of four layouts depending on the account state. An error shows in the danger colour
// while signed out and in the warning colour once signed in.
void account_section(Section& s) {
  const Palette& p = palette();
  const ipc::Account& a = s.view.account;
  switch (a.state) {
    case ipc::AccountState::Unconfigured:
      // What the person can do; the settings the program was built without are in the log.
      w::small_label(
          "Signing in to an account is not available in this copy of Marrowvane, so the only way to add a computer "
          "is to let it in from the list when it appears on this network.",
          p.text_secondary);
      break;
    case ipc::AccountState::SignedOut:
      if (w::button("Sign in with Google", false, true)) s.link.send(ipc::Request::SignIn{});
      ImGui::Dummy(ImVec2(0, 6));
      w::hint("Computers signed in to the same Google account trust each other wherever they are, with nothing to "
              "copy between them, and share the screen layout and the settings below.");
      if (a.error) {
        ImGui::Dummy(ImVec2(0, 6));
        w::small_label(w::capitalize(*a.error), p.danger);
      }
      ImGui::Dummy(ImVec2(0, 9));
      break;
    case ipc::AccountState::SigningIn:
      setup::waiting_for_browser();
      ImGui::Dummy(ImVec2(0, 6));
      w::hint("Finish signing in on the page that opened, then come back here.");
      break;
    case ipc::AccountState::SignedIn:
      w::label(a.who, p.text);
      ImGui::Dummy(ImVec2(0, 6));
      // The device count and age appear only once a sync time exists. "computer" is pluralised for
      // any count except 1, including 0.
      if (a.synced_ms) {
        w::small_label(fmt::format("{} computer{} on this account", a.devices, a.devices == 1 ? "" : "s"),
                       p.text_secondary);
        w::same_line();
        w::dot();
        w::same_line();
        w::small_label(fmt::format("synced {}", w::ago(*a.synced_ms, s.app.now_ms)), p.text_muted);
      } else {
        w::small_label("not synced yet", p.text_muted);
      }
      ImGui::Dummy(ImVec2(0, 9));
      if (w::button("Sign out")) s.link.send(ipc::Request::SignOut{});
      w::same_line();
      if (w::button("Sync now", true)) s.link.send(ipc::Request::SyncAccountNow{});
      ImGui::Dummy(ImVec2(0, 6));
      w::hint("The screen layout and the settings below follow this account. Signing out here removes this computer "
              "from it and leaves the rest alone.");
      if (a.error) {
        ImGui::Dummy(ImVec2(0, 6));
        w::small_label(w::capitalize(*a.error), p.warning);
      }
      break;
  }
}

void unblock_button(CoreLink& link, const std::string& key) {
  if (w::button("Unblock", true)) link.send(ipc::Request::Unblock{key});
}

// Lists each blocked key by its short id with an Unblock button, whose width is measured once
// before the loop. Each row's id is the full key, so buttons with the same label stay apart.
void blocked_section(Section& s) {
  w::hint("Requests from these keys are answered No without anybody here being asked. Unblock one to let it ask "
          "again.");
  ImGui::Dummy(ImVec2(0, 8));
  const float bw = small_button_width("Unblock");
  for (const auto& key : s.view.blocked) {
    ImGui::PushID(key.data(), key.data() + key.size());
    fitting_row(marrowvane_core::net::short_id(key), [&] { unblock_button(s.link, key); }, bw);
    ImGui::PopID();
  }
}

namespace {

// Draws one forgotten computer as two wrapped lines with an Undo button at the row's top right. A
// press stores the row's id in undo for the section to send.
void forgotten_row(Section& s, const marrowvane_core::config::ForgottenRow& row, std::optional<std::string>& undo) {
  const Palette& p = palette();
  ImGui::PushID(row.id.data(), row.id.data() + row.id.size());
  auto [first, second] = ui::forgotten_details(row, s.view, s.app.now_ms);
  const float avail = ImGui::GetContentRegionAvail().x;
  const float bw = small_button_width("Undo");
  ImVec2 at = ImGui::GetCursorScreenPos();
  // The text wraps short of the button and its 8-pixel gap, but the wrap width never drops below
  // 40 pixels. For example, avail 300 and bw 60 wrap at 232 pixels in.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(40.0f, avail - bw - 8));
  ImGui::BeginGroup();
  w::small_label(first, p.text_secondary);
  w::small_label(second, p.text_muted);
  ImGui::EndGroup();
  ImGui::PopTextWrapPos();
  ImVec2 next = ImGui::GetCursorScreenPos();
  // Goes back to the row's top to place the button flush right.
  ImGui::SetCursorScreenPos(ImVec2(at.x + avail - bw, at.y));
  if (w::button("Undo", true)) undo = row.id;
  // The hover text depends on whether the row was forgotten here or elsewhere in the group.
  w::hover_text(row.here ? "Stop turning it away here. Your own computers that still trust it bring it back; anybody "
                           "else's word for it is a question for you. It is not let in by this alone."
                         : "Stop turning it away here. The rest of the group still has it forgotten. If a computer "
                           "lists it, you are asked rather than it being turned away; or pair with it again. It is "
                           "not let in by this alone.");
  // Continues below whichever is lower, the text block or the button.
  ImGui::SetCursorScreenPos(ImVec2(next.x, std::max(next.y, ImGui::GetCursorScreenPos().y)));
  ImGui::PopID();
}

}  // namespace

// Shows the first 8 rows, then an "N more" header that opens the rest; 11 rows give 8 rows and "3
// more". At most one Undo, the last pressed, is sent after all rows are drawn.
void forgotten_section(Section& s, const std::vector<marrowvane_core::config::ForgottenRow>& rows) {
  w::hint("Computers taken out of the trust group, which this one goes on turning away when another computer still "
          "lists them. Undo stops that here, and lets nothing in by itself: the computer can then be paired, or let "
          "in when you are asked about it, the usual way.");
  ImGui::Dummy(ImVec2(0, 8));
  std::optional<std::string> undo;
  constexpr size_t kShown = 8;
  for (size_t i = 0; i < rows.size() && i < kShown; ++i) forgotten_row(s, rows[i], undo);
  if (rows.size() > kShown) {
    push_face(Face::Small);
    // Palette channels run from 0 to 255, and ImVec4 takes 0 to 1, hence the division.
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(palette().text_secondary.r / 255.f, palette().text_secondary.g / 255.f,
                                                palette().text_secondary.b / 255.f, 1));
    const std::string more = fmt::format("{} more", rows.size() - kShown);
    // The count changes; the id does not, so the header keeps its state.
    const bool open = ImGui::CollapsingHeader((more + "###forgotten_more").c_str());
    ImGui::PopStyleColor();
    pop_face();
    // When a trace is being recorded, the header is added to it with its label, rectangle and
    // colour.
    if (Trace* t = current_trace()) {
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      t->add(Item{"header", more, Rect{a.x, a.y, b.x, b.y}, palette().text_secondary, true, {}});
    }
    if (open) {
      for (size_t i = kShown; i < rows.size(); ++i) forgotten_row(s, rows[i], undo);
    }
  }
  if (undo) s.link.send(ipc::Request::UndoForgetting{*undo});
}

// With sign-in unavailable, only the local-network pairing hint is shown. Otherwise the account
// route is described first, then the same pairing hint.
void adding_section(const Section& s) {
  constexpr std::string_view kPairing =
      "Pair asks the person at it to let you in: Allow there, then the same words confirmed here, is what pairs the "
      "two.";
  // A build that cannot sign in has no account to point to.
  if (s.view.account.state == ipc::AccountState::Unconfigured) {
    w::hint(fmt::format("A computer on this network appears in the list on the left. {}", kPairing));
    return;
  }
  w::hint("Sign the same Google account in above, on both computers. Each publishes its key under your account and "
          "trusts the keys it finds beside it, wherever in the world the two are.");
  ImGui::Dummy(ImVec2(0, 8));
  w::hint(fmt::format("A computer on this network that is not on your account still appears in the list on the left. {}",
                      kPairing));
}

// Each of the two switches reads the working copy and writes its key through change_config when
// toggle_row reports a press.
void keyboard_section(Section& s) {
  w::hint("Keys are rewritten as they cross, so the other computer is sent what it expects rather than what your "
          "keyboard did. These apply between a Mac and a PC; two Macs or two PCs already agree, and nothing is "
          "changed for them however these are set.");
  ImGui::Dummy(ImVec2(0, 10));
  bool swap = s.copy.swap_meta_control;
  if (toggle_row("Swap Cmd and Ctrl across platforms",
                 "Applies when a Mac is driving a PC, or a PC a Mac. Two PCs agree about Ctrl already. With this on, "
                 "Ctrl is the other computer's Cmd, so Ctrl+C copies; the key beside it sends the real Control that a "
                 "terminal needs, so Win+C is what interrupts a running command on a Mac. With it off the two are the "
                 "other way round: Ctrl+C interrupts and Win+C copies. Either way, while a terminal is in front on "
                 "the Mac, Ctrl is the real Control, so Ctrl+C interrupts and Ctrl+R searches, and Ctrl+Shift+C and "
                 "Ctrl+Shift+V copy and paste as they do in Windows Terminal. Which apps count as terminals is set on "
                 "the Mac, under Terminals.",
                 swap)) {
    // Writes the value that toggle_row left in swap.
    s.link.change_config([swap](Config& c) { c.swap_meta_control = swap; });
  }
  bool remap = s.copy.remap_shortcuts;
  if (toggle_row("Translate shortcuts across platforms",
                 "Ctrl+Left becomes Option+Left, Home becomes Cmd+Left, Alt+Tab becomes Cmd+Tab and so on, between a "
                 "Mac and a PC. A tap of the Windows key opens the Mac's applications, the way it opens the Start "
                 "menu at home.",
                 remap)) {
    s.link.change_config([remap](Config& c) { c.remap_shortcuts = remap; });
  }
}

// The name goes in through change_config, not the working copy, so the list shows it on a later
// frame.
void treat_as_terminal_button(CoreLink& link, const std::string& app) {
  if (w::button("Treat as a terminal", true)) link.change_config([&app](Config& c) { c.terminal_apps.insert(app); });
}

void remove_terminal_button(CoreLink& link, const std::string& app) {
  if (w::button("Remove", true)) link.change_config([&app](Config& c) { c.terminal_apps.erase(app); });
}

// Lists the configured terminal apps, each with Remove, then the app last in front. An app already
// known as a terminal shows as a plain line; any other gets a Treat as a terminal button.
void terminals_section(Section& s) {
  const Palette& p = palette();
  // On this system the terminal rule applies when a Mac drives this computer.
  w::hint("While one of these is in front, a Mac driving this computer sends the real Control, so Ctrl+R searches "
          "and Ctrl+C interrupts whatever the swap says. The common terminals are known already. Add one that is "
          "not, or an editor whose terminal you use more than its Cmd shortcuts.");
  ImGui::Dummy(ImVec2(0, 8));
  const float rw = small_button_width("Remove");
  for (const auto& app : s.copy.terminal_apps) {
    ImGui::PushID(app.data(), app.data() + app.size());
    fitting_row(app, [&] { remove_terminal_button(s.link, app); }, rw);
    ImGui::PopID();
  }
  if (const auto& front = s.view.status.last_front_app) {
    // is_terminal_app is also given the configured list, so an app added here reads as a terminal
    // on a later frame.
    if (marrowvane_core::shortcuts::is_terminal_app(*front, s.copy.terminal_apps)) {
      w::small_label(fmt::format("Last in front: {}, a terminal", *front), p.text_muted);
    } else {
      // Scopes the button's id apart from the list rows, which are keyed by app name.
      ImGui::PushID("front");
      fitting_row(fmt::format("Last in front: {}", *front), [&] { treat_as_terminal_button(s.link, *front); },
                  small_button_width("Treat as a terminal"));
      ImGui::PopID();
    }
  }
}

}  // namespace marrowvane::ui::settings
