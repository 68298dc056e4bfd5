// The watch page's pieces: the Mirror or Extend menu's choices, the cards shown while there is
// no picture, the phone's input card, and the picture itself.
#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "app/ui/look.h"
#include "app/ui/views/watch.h"
#include "app/ui/watch/controls.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui::watch {

namespace w = widgets;

namespace {

// A selectable button: accent when selected, dimmed and silent when disabled.
bool choice_button(std::string_view text, bool selected, bool enabled, std::string_view hover) {
  // Returns the button's click; the hover line is attached after the button so that it belongs to
  // that item.
  bool clicked = w::button(text, true, selected, enabled);
  w::hover_text(hover);
  return clicked;
}

// Screens are numbered from 0 and shown from 1, so 0 gives "Screen 1". UINT32_MAX is the new
// screen made for extending. The number is widened to 64 bits before adding 1, so the sum cannot
// wrap.
std::string screen_name(uint32_t number) {
  return number == UINT32_MAX ? std::string("New screen") : fmt::format("Screen {}", uint64_t(number) + 1);
}

}  // namespace

namespace {

// One labelled pick with its hover line; its index in the array is the value it stands for.
struct Option {
  const char* text;
  const char* hover;
};

// Draws one button per option inside a group, so the caller can place the whole set as one item.
// The value is the index. `out` is written only when the clicked option differs from `current`, so
// a click on the shown one leaves `out` alone. The return value is always `current`: a pick shows
// only when the caller passes it back as `current` in a later frame.
uint8_t option_choice(std::span<const Option> options, uint8_t current, std::optional<uint8_t>& out, bool in_row) {
  ImGui::BeginGroup();
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0 && in_row) ImGui::SameLine(0, 6);
    const auto value = static_cast<uint8_t>(i);
    if (choice_button(options[i].text, current == value, true, options[i].hover) && current != value) out = value;
  }
  ImGui::EndGroup();
  return current;
}

}  // namespace

// The array order is the stored value, 0 Sharpest through 2 More space. choice_edit casts that
// value directly to ScreenDesk.
uint8_t desk_scale_choice(uint8_t current, std::optional<uint8_t>& out, bool in_row) {
  static constexpr Option kDesks[] = {
      {"Sharpest", "The desk is this display's own pixels, drawn one to one."},
      {"Larger text", "A smaller desk, scaled up to fill this display: everything on it bigger."},
      {"More space", "A bigger desk, scaled down to fit this display: more room on it."}};
  return option_choice(kDesks, current, out, in_row);
}

// Index 0 Smooth and 1 Sharp; choice_edit casts the index directly to ScreenMotion.
uint8_t quality_choice(uint8_t current, std::optional<uint8_t>& out, bool in_row) {
  static constexpr Option kQualities[] = {
      {"Smooth", "Up to 60 frames a second, for dragging windows, scrolling and video."},
      {"Sharp", "Up to 30 frames a second, each with twice the detail, for reading."}};
  return option_choice(kQualities, current, out, in_row);
}

// Yields at most one edit per call. A desk size is checked first, so when both were picked in the
// same frame the quality pick is dropped. For example, desk_scale 1 gives a SetConfig whose
// screen_desk is ScreenDesk(1).
std::optional<ipc::Request> choice_edit(const Results& chosen, const marrowvane_core::config::Config& base) {
  namespace cfg = marrowvane_core::config;
  // Values beyond the choices are not ours to store.
  if (chosen.desk_scale && *chosen.desk_scale <= uint8_t(cfg::ScreenDesk::MoreSpace)) {
    // Starts from a copy of `base`, so every other setting is left as it was.
    cfg::Config edited = base;
    edited.screen_desk = static_cast<cfg::ScreenDesk>(*chosen.desk_scale);
    return ipc::Request::SetConfig{base, std::move(edited)};
  }
  if (chosen.quality && *chosen.quality <= uint8_t(cfg::ScreenMotion::Sharp)) {
    cfg::Config edited = base;
    edited.screen_motion = static_cast<cfg::ScreenMotion>(*chosen.quality);
    return ipc::Request::SetConfig{base, std::move(edited)};
  }
  return std::nullopt;
}

// Without a watch there are no pieces. When the peer is missing from the engine's list, the name
// stays "that computer" and no screens are listed. no_screens also stays false in that case, so
// choices_grid still shows only the Picture row, because `screens` is empty.
std::optional<Pieces> pieces_of(const ipc::View& view) {
  const auto& watching = view.status.watching;
  if (!watching) return std::nullopt;
  Pieces in;
  in.name = "that computer";
  in.quality = static_cast<uint8_t>(view.config.screen_motion);
  in.desk_scale = static_cast<uint8_t>(view.config.screen_desk);
  // A monitor of UINT32_MAX is the new screen, so it counts as extending even without the flag.
  // `shown` is set only while mirroring.
  in.extending = watching->extended || watching->monitor == UINT32_MAX;
  if (!in.extending) in.shown = watching->monitor;
  auto it = view.engine.peers.find(watching->peer);
  if (it == view.engine.peers.end()) return in;
  const auto& d = it->second;
  if (!d.name.empty()) in.name = w::told_apart(view.rows, watching->peer, d.name, view.engine.local.name);
  in.no_screens = d.monitors.empty();
  // Each screen's number is its index in the peer's monitor list. Negative widths and heights are
  // clamped to 0 before the unsigned cast.
  for (size_t i = 0; i < d.monitors.size(); ++i) {
    in.screens.push_back({uint32_t(i), uint32_t(std::max(0, d.monitors[i].rect.w)),
                          uint32_t(std::max(0, d.monitors[i].rect.h))});
  }
  return in;
}

// A pending mode overrides the running one, so the buttons show the user's pick while it is still
// being taken up. The Show, Screen and Desk size rows appear only when screens are listed; a phone
// gets only the Picture row.
void choices_grid(const Pieces& in, Results& out) {
  const Palette& p = palette();
  bool extend = in.pending_mode.value_or(in.extending);
  bool lists_screens = !in.no_screens && !in.screens.empty();
  ImGui::PushID("watch-choices");
  ImGui::BeginGroup();
  // The zero-height dummy gives the group a minimum width of 280.
  ImGui::Dummy(ImVec2(280, 0));
  // Labels sit at the group's left edge and values start 90 px to the right. row_label's
  // SameLine(right) lines every row's controls up on that column.
  float right = ImGui::GetCursorPosX() + 90;
  auto row_label = [&](std::string_view text) {
    w::small_label(text, p.text_secondary);
    ImGui::SameLine(right);
  };
  if (lists_screens) {
    row_label("Show");
    std::string_view mirror_hover = in.mirror_refusal ? std::string_view(*in.mirror_refusal)
                                                      : std::string_view("Show one of its own screens, as it is.");
    // A Mirror click counts only while extending. It mirrors the shown screen, falling back to the
    // first listed screen; `shown` is unset while extending, so this is usually the first screen.
    if (choice_button("Mirror", !extend, !in.mirror_refusal, mirror_hover) && extend) {
      uint32_t screen = in.shown ? *in.shown : in.screens.front().number;
      out.choice = Choice{Choice::Tag::Mirror, screen};
    }
    ImGui::SameLine(0, 14);
    std::string_view extend_hover =
        in.extend_refusal ? std::string_view(*in.extend_refusal)
                          : std::string_view("Ask it for a new screen this display's size and show that: a second monitor for it.");
    // An Extend click counts only while mirroring. Its screen of 0 is not used, because watch_page
    // sends Extend with the peer alone.
    if (choice_button("Extend", extend, !in.extend_refusal, extend_hover) && !extend) {
      out.choice = Choice{Choice::Tag::Extend, 0};
    }
    // The Screen row appears only when there are two or more screens to pick between.
    if (in.screens.size() > 1) {
      row_label("Screen");
      for (size_t i = 0; i < in.screens.size(); ++i) {
        const Screen& s = in.screens[i];
        // A button is selected only while mirroring that very screen. A click on the selected one
        // is ignored, so it cannot re-ask for the same picture.
        bool selected = !extend && in.shown == s.number;
        ImGui::PushID(static_cast<int>(i));
        if (choice_button(fmt::format("{}", uint64_t(s.number) + 1), selected,
                          !in.mirror_refusal,
                          fmt::format("{} · {}×{}", screen_name(s.number), s.width, s.height)) &&
            !selected) {
          out.choice = Choice{Choice::Tag::Mirror, s.number};
        }
        ImGui::PopID();
        if (i + 1 < in.screens.size()) ImGui::SameLine(0, 6);
      }
    }
    // Desk size applies only to the new screen, so it shows only while extending, with its options
    // stacked one under another.
    if (extend) {
      ImGui::SetCursorPosX(right);
      w::hint(fmt::format("Mirror gives the new screen back; what is on it moves to {}'s other screens.", in.name));
      row_label("Desk size");
      desk_scale_choice(in.desk_scale, out.desk_scale, false);
    }
  }
  // The picture quality row is always shown, phones included.
  row_label("Picture");
  quality_choice(in.quality, out.quality, true);
  if (in.note) {
    ImGui::Dummy(ImVec2(0, 4));
    w::hint(*in.note);
  }
  ImGui::EndGroup();
  ImGui::PopID();
}

// The error text is capitalised, and is empty when no error is passed. Try again only sets
// `retry`; watch_page then asks for the same monitor again. Asking and Asked share the spinner,
// but only Asking adds the phone line.
void card(Card which, std::string_view name, bool phone, const std::optional<std::string>& error, Results& out) {
  const Palette& p = palette();
  ImGui::Dummy(ImVec2(0, 24));
  switch (which) {
    case Card::Error:
      w::small_label(w::capitalize(error.value_or("")), p.warning);
      ImGui::Dummy(ImVec2(0, 8));
      if (w::button("Try again")) out.retry = true;
      break;
    case Card::Asking:
    case Card::Asked:
      w::spinner();
      ImGui::Dummy(ImVec2(0, 6));
      w::small_label(fmt::format("Asking {} for its screen", name), p.text_secondary);
      if (which == Card::Asking && phone) {
        ImGui::Dummy(ImVec2(0, 4));
        w::hint("Its owner has to allow this on the phone.");
      }
      break;
    case Card::NewScreen:
      w::spinner();
      ImGui::Dummy(ImVec2(0, 6));
      w::small_label(fmt::format("Asking {} for a new screen", name), p.text_secondary);
      ImGui::Dummy(ImVec2(0, 4));
      w::hint("Should the Mac ask what to show on the new screen, choose Extended Display there.");
      break;
    case Card::Idle:
      w::small_label("Not watching anything.", p.text_secondary);
      break;
  }
}

// There are three states. After a refusal, the card shows the warning and Ask again. Within 75 s
// of an ask, it shows a hint and no button. Otherwise it shows the invitation and a button. With
// no ask on record, `asked` is 0.
void phone_input_card(const ipc::View& view, const std::string& peer, std::string_view name, uint64_t now_ms,
                      Results& out) {
  const Palette& p = palette();
  auto it = view.status.input_asks.find(peer);
  std::string_view hover =
      "Ask the phone to let this computer's mouse and keyboard work on it. Its owner turns that on in Marrowvane on "
      "the phone, with Android's settings one tap behind.";
  auto ask_button = [&](std::string_view text) {
    if (w::button(text, true)) out.ask = true;
    w::hover_text(hover);
  };
  if (it != view.status.input_asks.end() && it->second.refused) {
    w::small_label(w::capitalize(*it->second.refused), p.warning);
    ask_button("Ask again");
    return;
  }
  uint64_t asked = it == view.status.input_asks.end() ? 0 : it->second.asked_ms;
  // If the clock reads earlier than the ask, the age is 0 instead of a wrapped difference.
  uint64_t age = now_ms > asked ? now_ms - asked : 0;
  // The ask stays "recent" up to 75 000 ms inclusive. For example, asked_ms 1000 and now 50 000
  // give an age of 49 000, so the hint shows.
  if (it != view.status.input_asks.end() && age < 75'001) {
    w::hint(fmt::format("Asked {} to let this computer tap and type on it. Its owner turns that on in Marrowvane on the "
                        "phone.",
                        name));
    return;
  }
  w::hint("To tap and type here, turn on Let computers use this phone in Marrowvane on the phone.");
  ask_button("Ask on the phone");
}

// Draws the header, the mode menu, Stop watching and the phone card, then the picture or a card.
// The menu's choices and the card buttons are sent only after everything is drawn. Stop watching
// is sent at once. A peer with no monitors is treated as a phone.
void watch_page(Page& page, const ipc::View& view, uint64_t now_ms, const std::function<void(ipc::Request)>& sink) {
  const Palette& p = palette();
  const auto& watching = view.status.watching;
  std::string name = "that computer";
  bool phone = false;
  if (watching) {
    auto it = view.engine.peers.find(watching->peer);
    if (it != view.engine.peers.end()) {
      if (!it->second.name.empty())
        name = w::told_apart(view.rows, watching->peer, it->second.name, view.engine.local.name);
      phone = it->second.monitors.empty();
    }
  }
  Results out;
  w::semibold(watching ? name : std::string("Watch"), p.text);
  WatchActions actions;
  if (watching) {
    // Only the name and choices are filled in, so mode_menu draws just the menu button and its
    // pop-up.
    WatchModel model;
    model.name = name;
    model.choices = pieces_of(view);
    w::same_line();
    mode_menu(model, actions);
    w::same_line();
    if (w::button("Stop watching", true)) sink(ipc::Request::StopWatching{});
    if (phone) phone_input_card(view, watching->peer, name, now_ms, out);
  }
  // Both sides must be positive, which keeps the divisions below from dividing by zero.
  bool picture = watching && page.frame.picture && page.frame.picture->width > 0 && page.frame.picture->height > 0;
  if (picture) {
    // The picture fills the page's width or height, whichever comes first, centred.
    ImVec2 at = ImGui::GetCursorScreenPos(), room = ImGui::GetContentRegionAvail();
    double pw = page.frame.picture->width, ph = page.frame.picture->height;
    // The available room is clamped to at least 1 so the scale stays positive. For example, an
    // 800×600 room and a 1920×1080 picture give min(0.4167, 0.5556) = 0.4167, which draws 800×450.
    double scale = std::min(double(std::max(room.x, 1.0f)) / pw, double(std::max(room.y, 1.0f)) / ph);
    float w_ = float(pw * scale), h_ = float(ph * scale);
    // The picture is centred across and top-aligned down.
    Rect r{at.x + (room.x - w_) / 2, at.y, at.x + (room.x - w_) / 2 + w_, at.y + h_};
    screen_gl::paint_picture(*page.gl, page.frame.picture, page.frame.number, r);
    w::record_shape("picture", name, r, p.inset);
    // Reserves the drawn area in the layout, so whatever follows goes below the picture.
    ImGui::Dummy(ImVec2(room.x, h_));
  } else if (view.status.watch_error) {
    card(Card::Error, name, phone, view.status.watch_error, out);
  } else if (watching) {
    // Extending shows the new-screen card; this branch never chooses Card::Asked.
    card(watching->monitor == UINT32_MAX || watching->extended ? Card::NewScreen : Card::Asking, name, phone,
         std::nullopt, out);
  } else {
    card(Card::Idle, name, false, std::nullopt, out);
  }
  if (watching) {
    const Results& chosen = actions.chosen;
    // Extend takes precedence and carries only the peer. A Mirror pick asks for its screen.
    if (chosen.choice && chosen.choice->tag == Choice::Tag::Extend) {
      sink(ipc::Request::Extend{watching->peer});
    } else if (chosen.choice) {
      sink(ipc::Request::Watch{.peer = watching->peer, .monitor = chosen.choice->screen});
    }
    // A desk or picture pick is sent as well, in the same frame as any mode change.
    if (auto edit = choice_edit(chosen, view.config)) sink(std::move(*edit));
  }
  // Retry asks for the same monitor again, including UINT32_MAX for the new screen.
  if (out.retry && watching) sink(ipc::Request::Watch{.peer = watching->peer, .monitor = watching->monitor});
  if (out.ask && watching) sink(ipc::Request::AskInput{watching->peer});
}

}  // namespace marrowvane::ui::watch
