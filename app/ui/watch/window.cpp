/*
 * Draws one frame of the watch on a peer's screen and turns what was clicked into requests, config
 * edits and Outcome fields. Per-peer state lives in WindowState and is reset whenever the watched
 * peer changes. Without a picture, it shows a header row with the toolbar and a status card, and
 * sends StopDriving. With one, it places and paints the picture, then draws the remote pointer,
 * the timing line and the fading floating toolbar, and sends this computer's input. While serving,
 * it also hides the resting pointer and shows the leave hint. Wake times from every overlay are
 * merged so the earliest is reported.
 */
#include "app/ui/watch/window.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/ui/watch/input.h"
#include "app/ui/watch/place.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui::watch {

namespace w = widgets;
namespace mc = marrowvane_core;
using R = ipc::Request;

namespace {

ImU32 packed(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

std::string screen_title(std::optional<uint32_t> monitor) {
  // Missing or UINT32_MAX means an extended screen not yet numbered; others are shown 1-based,
  // widened so the +1 cannot wrap.
  if (!monitor || *monitor == UINT32_MAX) return "New screen";
  return fmt::format("Screen {}", uint64_t{*monitor} + 1);
}

// The editing keys the toolkit tracks, by the names the input mapping takes.
struct EditingKey {
  ImGuiKey key;
  const char* name;
};
// The names match those input.cpp accepts as editing keys, so each of these reaches the peer.
constexpr EditingKey kEditingKeys[] = {
    {ImGuiKey_DownArrow, "ArrowDown"}, {ImGuiKey_LeftArrow, "ArrowLeft"}, {ImGuiKey_RightArrow, "ArrowRight"},
    {ImGuiKey_UpArrow, "ArrowUp"},     {ImGuiKey_Escape, "Escape"},       {ImGuiKey_Tab, "Tab"},
    {ImGuiKey_Backspace, "Backspace"}, {ImGuiKey_Enter, "Enter"},         {ImGuiKey_Delete, "Delete"},
    {ImGuiKey_Home, "Home"},           {ImGuiKey_End, "End"},
};

// This frame's input as the toolkit holds it. The toolkit keeps no ordered event list, so keys
// come before the text typed in the same frame.
FrameInput frame_input(bool focused, bool full_screen, bool area_hovered) {
  const ImGuiIO& io = ImGui::GetIO();
  FrameInput in;
  in.focused = focused;
  in.fullscreen = full_screen;
  // A pointer outside the window leaves the position unset.
  if (ImGui::IsMousePosValid()) in.pointer = std::pair{io.MousePos.x, io.MousePos.y};
  in.area_hovered = area_hovered;
  for (int b = 0; b < 5; ++b) {
    in.pressed[static_cast<size_t>(b)] = io.MouseClicked[b];
    in.released[static_cast<size_t>(b)] = io.MouseReleased[b];
  }
  // The toolkit reports the wheel in lines, so one Lines event carries both axes, horizontal
  // first.
  if (io.MouseWheel != 0 || io.MouseWheelH != 0)
    in.events.push_back(WheelEvent{WheelEvent::Unit::Lines, io.MouseWheelH, io.MouseWheel});
  for (const auto& k : kEditingKeys) {
    // A key the backend leaves unmapped has a negative index and is skipped.
    const int index = io.KeyMap[k.key];
    if (index < 0) continue;
    // Repeats count, so a held key sends a press each repeat.
    if (ImGui::IsKeyPressed(index, true)) in.events.push_back(KeyEvent{k.name, true});
    if (ImGui::IsKeyReleased(index)) in.events.push_back(KeyEvent{k.name, false});
  }
  std::string text;
  for (int i = 0; i < io.InputQueueCharacters.Size; ++i) {
    const ImWchar c = io.InputQueueCharacters[i];
    // Control characters come as keys, not text.
    if (c < 0x20 || c == 0x7f) continue;
    // Five bytes hold the longest UTF-8 sequence, four bytes, plus the terminator.
    char utf8[5] = {};
    ImTextCharToUtf8(utf8, c);
    text += utf8;
  }
  if (!text.empty()) in.events.push_back(TextEvent{std::move(text)});
  return in;
}

void header_title(const WatchModel& model, const std::optional<uint32_t>& monitor) {
  // Level with the buttons beside it.
  ImGui::AlignTextToFramePadding();
  w::small_label(fmt::format("{} \u00b7 {}", model.name, screen_title(monitor)), palette().text_secondary);
  if (model.picture)
    w::hover_text(fmt::format("{}\u00d7{} at {} fps", model.picture->width, model.picture->height, model.picture->fps));
  if (model.relayed) {
    w::same_line();
    w::dot();
    w::same_line();
    w::small_label("Through the meeting point \u00b7 lower quality", palette().warning);
    if (model.picture)
      w::hover_text(fmt::format("No direct path to that computer, so it sends a smaller, slower picture: {}\u00d7{} at "
                                "{} fps. The full picture comes back by itself once a direct path is found.",
                                model.picture->width, model.picture->height, model.picture->fps));
  }
  if (model.dropped) {
    w::same_line();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // A 9×9 pt slot centred on the row's height, with a 3.5 pt dot at its middle.
    const float y = at.y + (ImGui::GetFrameHeight() - 9) / 2;
    ImGui::Dummy(ImVec2(9, ImGui::GetFrameHeight()));
    const Rgba c = palette().warning;
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 4.5f, y + 4.5f), 3.5f, packed(c), 12);
    w::record_shape("dropped", "", Rect{at.x, y, at.x + 9, y + 9}, c);
    w::hover_text(fmt::format("Dropping frames: {} so far. The connection or this computer is not keeping up.",
                              *model.dropped));
  }
  if (!model.input) {
    w::same_line();
    w::dot();
    w::same_line();
    w::hint("view only");
  }
}

// The picture's name and hints, after the grip in a window of its own, where the group acts as
// the window's title bar.
void header(const WatchModel& model, const std::optional<uint32_t>& monitor, WatchActions& actions) {
  // The group makes the item rectangle span the grip, title and hints, which the title-bar tests
  // below use.
  ImGui::BeginGroup();
  if (model.own_window && !model.full_screen) {
    drag_handle(model);
    w::same_line();
  }
  header_title(model, monitor);
  hints(model);
  ImGui::EndGroup();
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 from = io.MouseClickedPos[0];
  HeaderResponse r;
  r.hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(lo, hi);
  // A drag counts only if the left button went down inside the header, so a drag begun elsewhere
  // cannot move the window.
  r.drag_started = ImGui::IsMouseDragging(ImGuiMouseButton_Left) && from.x >= lo.x && from.x < hi.x &&
                   from.y >= lo.y && from.y < hi.y;
  r.double_clicked = r.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  // A hand cursor shows whenever title_bar reports true.
  if (title_bar(r, model.full_screen, model.own_window, actions)) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

void earliest(std::optional<Instant>& wake, std::optional<Instant> at) {
  if (at && (!wake || *at < *wake)) wake = at;
}

// A line of white text on a dark rounded box; `at` is the text's top-left corner.
// With `clip`, only what lies inside it is drawn (and recorded).
void boxed_text(const std::string& text, Face face, ImVec2 at, ImVec2 pad, float rounding, int alpha,
                std::string_view kind, const std::optional<Rect>& clip = std::nullopt) {
  push_face(face);
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 lo(at.x - pad.x, at.y - pad.y), hi(at.x + size.x + pad.x, at.y + size.y + pad.y);
  if (clip) dl->PushClipRect(ImVec2(clip->x0, clip->y0), ImVec2(clip->x1, clip->y1), true);
  dl->AddRectFilled(lo, hi, IM_COL32(0, 0, 0, alpha), rounding);
  dl->AddText(at, IM_COL32_WHITE, text.c_str());
  if (clip) {
    dl->PopClipRect();
    // The recorded box is cut to the clip. hi is kept at or past lo, so a box wholly outside
    // records as zero size.
    lo = ImVec2(std::max(lo.x, clip->x0), std::max(lo.y, clip->y0));
    hi = ImVec2(std::max(lo.x, std::min(hi.x, clip->x1)), std::max(lo.y, std::min(hi.y, clip->y1)));
  }
  pop_face();
  w::record_shape(kind, text, Rect{lo.x, lo.y, hi.x, hi.y}, Rgba{255, 255, 255, 255});
}

}  // namespace

Outcome watch_body(App& app, WindowState& state, const ipc::View& view, const Sink& sink, const ConfigEdit& edit,
                   const Surroundings& s) {
  using namespace std::chrono_literals;
  Outcome out;
  if (!app.watched) return out;
  const std::string peer = *app.watched;
  // A different peer starts from empty state: no pending request, samples, trackers or toolbar
  // timing carry over.
  if (state.peer != peer) {
    state = {};
    state.peer = peer;
  }
  // The pending request is settled before watch_model reads it for the mirror-or-extend choice.
  follow_pending(state.pending_show, view, peer, s.now);
  const ipc::Watching* stream = stream_of(view, peer);
  const std::optional<uint32_t> monitor = stream ? std::optional(stream->monitor) : std::nullopt;
  const auto& frame = app.watch.frame;
  // A picture of no width or height is no picture.
  const bool at_hand = frame.picture && frame.picture->width > 0 && frame.picture->height > 0;
  // The samples keep filling without a picture, so the line is ready when one comes.
  if (view.config.screen_timings) state.timings.take(s.timing, s.now);
  const bool serves = serving(view, peer, s.full_screen, at_hand);
  // Clearing the start lets the leave hint show again for its first 4 s the next time serving
  // begins.
  if (!serves) state.serving_since.reset();
  const bool picture_shown = stream && stream->plan && at_hand;
  std::optional<Instant> wake;
  const std::optional<uint64_t> dropped = dropped_mark(state.dropped_seen, stream, s.now, wake);
  // A new note on the watched computer's blackout shows the toolbar, where the note is read.
  if (new_blackout_note(state.blackout_note_seen, stream)) state.bar.bar_until = s.now + 1200ms;
  WatchModel model = watch_model(view, peer, s, picture_shown, state.pending_show);
  model.dropped = dropped;
  WatchActions actions;
  Results results;
  auto dev = view.engine.peers.find(peer);
  // A known device without monitors is treated as a phone.
  const bool phone = dev != view.engine.peers.end() && dev->second.monitors.empty();

  ImGui::PushID("watch-window");
  if (!picture_shown) {
    // The header row: the picture's name at the left, the toolbar at the right.
    header(model, monitor, actions);
    float bar_width = 0;
    // The toolbar width is estimated at each label plus 26 pt, and room for the mode chooser is
    // added. It is right-aligned without moving left of the cursor.
    for (const auto& e : tool_entries(model)) bar_width += ImGui::CalcTextSize(e.label.c_str()).x + 26;
    if (model.choices) bar_width += ImGui::CalcTextSize("Extend     ").x + 26;
    w::same_line();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - bar_width));
    toolbar(model, actions);
    ImGui::Dummy(ImVec2(0, 4));
    // The card follows the first match: an error, then a stream still starting, then a mirror
    // asked for, then idle.
    if (view.status.watch_error) {
      card(Card::Error, model.name, phone, view.status.watch_error, results);
    } else if (stream) {
      card(Card::Asking, model.name, phone, std::nullopt, results);
    } else if (view.status.mirror_asked == peer) {
      card(Card::Asked, model.name, phone, std::nullopt, results);
    } else {
      card(Card::Idle, model.name, phone, std::nullopt, results);
    }
    // StopDriving is sent on every frame without a picture.
    sink(R::StopDriving{});
  } else {
    if (phone && stream) phone_input_card(view, peer, model.name, app.now_ms, results);
    const ImVec2 at = ImGui::GetCursorScreenPos(), room = ImGui::GetContentRegionAvail();
    const Rect area{at.x, at.y, at.x + std::max(0.0f, room.x), at.y + std::max(0.0f, room.y)};
    const uint32_t pw = frame.picture->width, ph = frame.picture->height;
    out.picture = std::pair{pw, ph};
    // A failed placement leaves picture as the whole area, so the input mapping and overlays still
    // have a rectangle.
    auto placed = place_picture(area, pw, ph, s.ppp, serves, s.own_window);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The whole area takes clicks, drags and the keyboard; the toolbar's layer lies above it.
    ImGui::InvisibleButton("picture-area", ImVec2(std::max(1.0f, area.width()), std::max(1.0f, area.height())),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    const bool area_hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    Rect picture = area;
    if (placed) {
      picture = placed->picture;
      // Black behind a serving or separate-window picture; otherwise a theme-dependent inset with
      // rounded corners.
      const Rgba fill = placed->black ? Rgba{0, 0, 0, 255} : is_light() ? Rgba{233, 235, 241, 255} : Rgba{13, 15, 19, 255};
      dl->AddRectFilled(ImVec2(area.x0, area.y0), ImVec2(area.x1, area.y1), packed(fill), placed->black ? 0 : 6);
      screen_gl::paint_picture(*app.watch.gl, frame.picture, frame.number, picture);
      w::record_shape("picture", model.name, picture, fill);
    }
    // The remote pointer, clipped to the picture.
    if (stream->pointer) {
      if (auto tip = arrow_tip(picture, pw, ph, stream->pointer->x, stream->pointer->y)) {
        dl->PushClipRect(ImVec2(picture.x0, picture.y0), ImVec2(picture.x1, picture.y1), true);
        const ImVec2 p(tip->first, tip->second);
        auto o = [&](float x, float y) { return ImVec2(p.x + x, p.y + y); };
        // Offsets are in points from the tip: a white arrow body and tail, then a dark closed
        // outline over the seven corners.
        dl->AddTriangleFilled(o(0, 0), o(0, 19.55f), o(14.375f, 13.57f), IM_COL32_WHITE);
        dl->AddQuadFilled(o(4.83f, 15.18f), o(8.05f, 22.425f), o(11.73f, 20.70f), o(8.625f, 13.80f), IM_COL32_WHITE);
        const ImVec2 outline[] = {o(0, 0), o(0, 19.55f), o(4.83f, 15.18f), o(8.05f, 22.425f), o(11.73f, 20.70f),
                                  o(8.625f, 13.80f), o(14.375f, 13.57f)};
        dl->AddPolyline(outline, 7, IM_COL32(0, 0, 0, 200), ImDrawFlags_Closed, 1.4f);
        dl->PopClipRect();
      }
    }
    if (view.config.screen_timings) {
      const std::string line = timing_text(state.timings, view, peer);
      // The line is clipped to the picture, so a narrow picture cuts it rather than letting it
      // spill out.
      if (!line.empty())
        boxed_text(line, Face::Mono, ImVec2(picture.x0 + 10, picture.y0 + 10), ImVec2(5, 5), 4, 170, "timing",
                   picture);
    }
    // The floating toolbar over the top of the area, out of the way after a while; none while
    // serving, where the picture is the whole display.
    std::optional<std::pair<float, float>> pointer;
    if (ImGui::IsMousePosValid()) pointer = std::pair{ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y};
    // While serving, the default frame has alpha 0, so no toolbar is drawn and bar_rect stays
    // empty.
    ToolbarFrame bar;
    if (!serves) {
      bar = toolbar_frame(state.bar, area, picture, pointer, s.now);
      earliest(wake, bar.wake_at);
    }
    std::optional<Rect> bar_rect;
    if (bar.alpha > 0) {
      // Centred at the area's top plus 8 pt, the same spot toolbar_frame assumes before any
      // rectangle is known.
      ImGui::SetNextWindowPos(ImVec2(area.cx(), area.y0 + 8), ImGuiCond_Always, ImVec2(0.5f, 0));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 5));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
      // Fade opacity is multiplied into the style's own alpha.
      ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * std::min(1.0f, bar.alpha));
      const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove;
      if (ImGui::Begin("##watch-toolbar", nullptr, flags)) {
        // Pushed to the front so the picture's window never covers it.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        header(model, monitor, actions);
        w::same_line();
        ImGui::Dummy(ImVec2(6, 0));
        w::same_line();
        toolbar(model, actions);
        const ImVec2 a = ImGui::GetWindowPos(), sz = ImGui::GetWindowSize();
        // Kept for the next frame's expected rectangle, and so that pointer input over the bar is
        // kept off the picture.
        bar_rect = Rect{a.x, a.y, a.x + sz.x, a.y + sz.y};
      }
      // The toolkit wants End after every Begin, whatever it returned. The three pops match the
      // three style pushes above.
      ImGui::End();
      ImGui::PopStyleVar(3);
    }
    state.bar.bar_rect = bar_rect;
    // This computer's input through the picture.
    PictureContext ctx;
    ctx.picture = picture;
    ctx.bar = bar_rect;
    ctx.popup = actions.menu_rect;
    ctx.watch_dragging = view.watch_dragging;
    ctx.takes_input = model.input;
    ctx.pointer_there = view.engine.mode.on(peer);
    // Input is blocked if any local monitor is showing another computer's screen.
    ctx.showing_other = std::any_of(view.engine.local.monitors.begin(), view.engine.local.monitors.end(),
                                    [](const auto& m) { return m.shows.has_value(); });
    // This frame's requests are sent in the order picture_input gives them.
    for (auto& r : picture_input(frame_input(s.focused, s.full_screen, area_hovered), ctx)) sink(std::move(r));
    if (serves) {
      // The local pointer goes once it rests; the hint shows at first and while it moves.
      const PointerFrame p = pointer_frame(state.pointer_seen, pointer, s.now);
      earliest(wake, p.wake_at);
      if (p.hidden) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_None);
        out.pointer_hidden = true;
      }
      const HintFrame hint = serving_hint(state.serving_since, p.recently_moved, s.now, model.stop_chord);
      earliest(wake, hint.wake_at);
      if (hint.text) {
        push_face(Face::Value);
        const ImVec2 size = ImGui::CalcTextSize(hint.text->c_str());
        pop_face();
        // The hint is centred 36 pt above the picture's bottom edge.
        boxed_text(*hint.text, Face::Value, ImVec2(picture.cx() - size.x / 2, picture.y1 - 36 - size.y),
                   ImVec2(14, 8), 8, 190, "serving-hint");
      }
    }
  }
  out.wake_at = wake;
  ImGui::PopID();
  // Set after the frame, so while the pop-up is open the next frame's toolbar stays revealed.
  state.bar.keep_bar = actions.menu_rect.has_value();

  // What the controls asked for, in the window's order.
  out.fit = actions.fit;
  out.start_drag = actions.start_drag;
  out.toggle_maximize = actions.toggle_maximize;
  out.toggle_full_screen = actions.toggle_full_screen;
  if (actions.black_out) sink(R::BlackOut{*actions.black_out});
  // A change of window is reported only when it differs from the current one.
  if (actions.own_window && *actions.own_window != s.own_window) out.own_window = actions.own_window;
  if (const auto& c = actions.chosen.choice) {
    ipc::Show show;
    show.kind = c->tag == Choice::Tag::Extend ? ipc::Show::Kind::Extend : ipc::Show::Kind::Mirror;
    show.mirror = c->screen;
    sink(R::ShowAs{.peer = peer, .show = show});
    // The request is remembered so the chooser shows the mode as pending, and the toolbar stays up
    // for 1.2 s.
    state.pending_show = PendingShow{peer, show.kind == ipc::Show::Kind::Extend, s.now};
    state.bar.bar_until = s.now + 1200ms;
  }
  if (actions.chosen.desk_scale && edit) {
    // Chosen values are clamped to the highest one each setting holds: 2 for the desk scale, 1 for
    // motion.
    const auto desk = static_cast<mc::config::ScreenDesk>(std::min<uint8_t>(*actions.chosen.desk_scale, 2));
    edit([desk](mc::config::Config& c) { c.screen_desk = desk; });
  }
  if (actions.chosen.quality && edit) {
    const auto motion = static_cast<mc::config::ScreenMotion>(std::min<uint8_t>(*actions.chosen.quality, 1));
    edit([motion](mc::config::Config& c) { c.screen_motion = motion; });
  }
  if (results.retry) {
    // A retry watches the known monitor again; without a numbered one, it asks to extend.
    if (monitor && *monitor != UINT32_MAX) {
      sink(R::Watch{.peer = peer, .monitor = *monitor});
    } else {
      sink(R::Extend{peer});
    }
  }
  if (results.ask) sink(R::AskInput{peer});
  out.stop = actions.close;
  return out;
}

}  // namespace marrowvane::ui::watch
