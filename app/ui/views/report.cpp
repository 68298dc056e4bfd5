// The report form of the report window: what went wrong, about which computer, where to
// answer, and the buttons that send, save or stop the report, with the core's outcome below.
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"
#include "app/ipc/codec.h"
#include "core/utf8.h"

namespace marrowvane::ui {

namespace w = widgets;
using marrowvane_core::utf8::trim;

namespace {

// A text box bound to a string; the string may grow past what the box held before.
void text_box(const char* id, const char* hint, std::string& text, float width, float rows) {
  // Holds the text plus at least 4096 spare bytes, and never fewer than 8192 in all, so typing has
  // room each frame. For example, 10000 characters get 14096 bytes. The vector is zero-filled, so
  // the zero after the copied text ends the string for the box and for assign below.
  std::vector<char> buffer(std::max<size_t>(text.size() + 4096, 8192));
  std::copy(text.begin(), text.end(), buffer.begin());
  ImGui::SetNextItemWidth(width);
  if (rows > 1) {
    ImGui::InputTextMultiline(id, buffer.data(), buffer.size(), ImVec2(width, ImGui::GetTextLineHeight() * rows + 8));
    // A multiline box has no hint of its own, so the hint is painted over it, 10 in and 4 down,
    // while it is empty and not being edited.
    if (text.empty() && !ImGui::IsItemActive()) {
      ImVec2 a = ImGui::GetItemRectMin();
      ImGui::GetWindowDrawList()->AddText(ImVec2(a.x + 10, a.y + 4),
                                         IM_COL32(palette().text_muted.r, palette().text_muted.g, palette().text_muted.b, 255),
                                         hint);
    }
  } else {
    ImGui::InputTextWithHint(id, hint, buffer.data(), buffer.size());
  }
  // Takes back everything up to the first zero, which is whatever the box holds after this frame's
  // typing.
  text.assign(buffer.data());
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // Adding 2 skips the leading "##", so the shape is recorded as, for example, "words" or "email".
  w::record_shape("input", id + 2, Rect{a.x, a.y, b.x, b.y}, palette().inset);
}

}  // namespace

void report_form(std::optional<ReportForm>& state, const ipc::View& view, const Sink& sink, bool& close,
                 const ReportHooks& hooks) {
  // With no form left there is nothing to draw, so the window is asked to close.
  if (!state) {
    close = true;
    return;
  }
  ReportForm& form = *state;
  const Palette& p = palette();
  const auto& s = view.status;
  using Kind = ipc::ReportOutcome::Kind;
  // A request stamps form.seq one past the report_seq seen at that moment. Until the core's
  // report_seq reaches it, the status still describes an older report. For example, report_seq 4
  // when Send is pressed gives seq 5, and waiting holds while report_seq stays 4.
  bool waiting = form.asked && s.report_seq < form.seq;
  // Shows an outcome only after this form has asked and the core has caught up; an outcome left
  // from before the form asked is never shown.
  const ipc::ReportOutcome* outcome = form.asked && !waiting && s.report ? &*s.report : nullptr;
  bool busy = waiting || (outcome && (outcome->kind == Kind::Writing || outcome->kind == Kind::Sending));
  bool sending = outcome && outcome->kind == Kind::Sending;
  bool done = outcome && (outcome->kind == Kind::Sent || outcome->kind == Kind::Saved);
  // A signed-in account with a known name gets the reply checkbox. Anyone else gets the email box,
  // whose text is sent trimmed, and only when something is left after trimming.
  bool account_prompt = view.account.state == ipc::AccountState::SignedIn && !view.account.who.empty();
  std::optional<std::string> reply_to;
  if (account_prompt) {
    if (form.reply) reply_to = view.account.who;
  } else if (!trim(form.email).empty()) {
    reply_to = std::string(trim(form.email));
  }
  float width = ImGui::GetContentRegionAvail().x;

  w::semibold("What went wrong?", p.text);
  ImGui::Dummy(ImVec2(0, 4));
  text_box("##words", "What you were doing, what you expected, and what happened instead.", form.words, width, 6);
  ImGui::Dummy(ImVec2(0, 12));
  w::semibold("Which computer was it about?", p.text);
  ImGui::Dummy(ImVec2(0, 4));
  std::string shown = "None in particular";
  // A matching row's name replaces the default; if the chosen id is no longer among the rows, the
  // combo reads "None in particular".
  for (const auto& row : view.rows) {
    if (form.about && row.id == *form.about) shown = row.name;
  }
  // The names are shown as they are: never read as a format or an id.
  if (w::combo("##about", shown, 260)) {
    if (w::combo_entry("None in particular", !form.about)) form.about.reset();
    for (const auto& row : view.rows) {
      // Row ids key the entries, so computers with the same name remain separate choices.
      ImGui::PushID(row.id.data(), row.id.data() + row.id.size());
      if (w::combo_entry(row.name, form.about == row.id)) form.about = row.id;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0, 12));
  if (account_prompt) {
    std::string label = fmt::format("Reply to {}", view.account.who);
    ImGui::Checkbox(fmt::format("{}##reply", label).c_str(), &form.reply);
    w::record_shape("checkbox", label, Rect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                            ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y},
                    p.accent);
  } else {
    w::semibold("Your email, if you would like an answer", p.text);
    ImGui::Dummy(ImVec2(0, 4));
    text_box("##email", "optional", form.email, 260, 1);
  }
  ImGui::Dummy(ImVec2(0, 12));
  if (ImGui::CollapsingHeader("What is in it")) {
    w::hint("What you wrote, and which computer it was about. Marrowvane's version, and this computer's system, "
            "graphics, screens, and what it can capture and show. Its settings, and the computers it knows by name. "
            "The last 30 days of its connections: when, how, and how each ended. The last test of each link. What the "
            "clipboard carried, by kind and how it went. The log for this run and the one before.");
    ImGui::Dummy(ImVec2(0, 6));
    w::hint("Never in it: keys, passwords and sign-in tokens, which are not read at all; anything copied, typed or on a "
            "screen; file names; the commands you set; which apps you listed. A key is shortened to its first ten "
            "characters, an address on the internet loses its last part, and your home folder is written as ~.");
  }
  ImGui::Dummy(ImVec2(0, 12));
  w::hint("This sends this computer's log for this run and the one before, its recent connections, and what Marrowvane "
          "knows about it: its system, graphics, screens and settings, with computer names. It leaves out keys, "
          "passwords, sign-in tokens, anything copied and anything on a screen. It goes to Lorvi, who make Marrowvane, "
          "only when you press Send; it is read only to fix what went wrong, and deleted after 90 days. Save to "
          "Downloads keeps it on this computer instead, for you to pass on yourself.");
  ImGui::Dummy(ImVec2(0, 12));

  // Send needs words that aren't only white space. Save to Downloads doesn't check them, so a
  // report with nothing written can still be kept.
  bool blank = trim(form.words).empty();
  // ask runs before the request goes to the sink, so from the next frame on the form waits for the
  // new sequence number.
  auto ask = [&] {
    form.asked = true;
    form.seq = s.report_seq + 1;
  };
  if (w::button("Send", false, true, !blank && !busy)) {
    ask();
    sink(ipc::Request::SendReport{.words = form.words, .about = form.about, .reply_to = reply_to});
  }
  // Explains why Send is disabled; a blank description is named first, even while busy.
  if (blank || busy) w::hover_text(blank ? "Say what went wrong first" : "Wait for this one to finish");
  w::same_line();
  if (w::button("Save to Downloads", false, false, !busy)) {
    ask();
    sink(ipc::Request::Report{.words = form.words, .about = form.about, .reply_to = reply_to, .reveal = false});
  }
  w::same_line();
  // Stop appears only while sending. Cancel or Close only sets `close` and sends no StopReport.
  if (sending) {
    if (w::button("Stop")) sink(ipc::Request::StopReport{});
    w::hover_text("Stop sending it. What you wrote stays here.");
  } else if (w::button(done ? "Close" : "Cancel")) {
    close = true;
  }
  ImGui::Dummy(ImVec2(0, 8));

  // While waiting, nothing about an older report is shown under the buttons.
  if (waiting) {
    w::hint("Writing the report…");
    return;
  }
  if (!outcome) return;
  switch (outcome->kind) {
    case Kind::Writing:
      w::hint("Saving…");
      break;
    case Kind::Saved: {
      // Converted lossily, so a file name that isn't valid UTF-8 still shows.
      std::string name = ipc::codec::lossy_utf8(outcome->path.filename().native());
      w::small_label(fmt::format("Saved as {} in Downloads.", name), p.success);
      w::same_line();
      if (w::button("Show in folder", true) && hooks.reveal) hooks.reveal(outcome->path);
      // Asked again every frame, so a failed "Show in folder" from an earlier click stays on
      // screen under the button.
      if (hooks.reveal_failure)
        if (auto failure = hooks.reveal_failure(outcome->path)) w::small_label(*failure, p.warning);
      break;
    }
    case Kind::Failed:
      w::small_label(fmt::format("Could not save it: {}", outcome->text), p.danger);
      break;
    case Kind::Sending:
      // A total of zero means the size isn't known yet. The progress bar is skipped then, which
      // also keeps the share below from dividing by zero.
      if (outcome->total == 0) {
        w::hint("Writing the report…");
      } else {
        w::small_label(fmt::format("Sending… {:.1f} of {:.1f} MB", outcome->sent / 1048576.0, outcome->total / 1048576.0),
                       p.text_secondary);
        // Clamped to 1 in case sent runs past total. For example, 3 MB sent of 12 MB gives 0.25,
        // so a quarter of the bar is filled.
        float share = std::min(1.0f, float(double(outcome->sent) / double(outcome->total)));
        float bar = ImGui::GetContentRegionAvail().x;
        ImGui::Dummy(ImVec2(bar, 4));
        ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(a, b, IM_COL32(p.inset.r, p.inset.g, p.inset.b, 255), 2);
        dl->AddRectFilled(a, ImVec2(a.x + bar * share, b.y), IM_COL32(p.accent.r, p.accent.g, p.accent.b, 255), 2);
        // Only the filled part is recorded, not the whole track.
        w::record_shape("progress", "", Rect{a.x, a.y, a.x + bar * share, b.y}, p.accent);
      }
      break;
    case Kind::Sent:
      w::small_label(fmt::format("Sent. Report {}", outcome->text), p.success);
      w::same_line();
      if (w::button("Copy", true) && hooks.copy) hooks.copy(outcome->text);
      w::hover_text("Copy the report's id");
      w::hint("If you write to us about it, quote that.");
      break;
    case Kind::NotSent:
      // The core's reason goes on a second, muted line below.
      w::small_label("Couldn't send the report. Save it instead.", p.danger);
      w::small_label(outcome->text, p.text_muted);
      break;
    case Kind::Stopped:
      w::hint("Stopped. Nothing was sent.");
      break;
  }
}

}  // namespace marrowvane::ui
