#include "app/ui/headless.h"

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>

#include "app/ui/look.h"

namespace marrowvane::ui {

Headless::Headless(float width, float height) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60;
  // Keys are addressed by the toolkit's own key numbers.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  // Like the window's GL renderer: large draw lists are split rather than refused.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  install_look();
  unsigned char* pixels;
  int w, h;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  if (previous) ImGui::SetCurrentContext(previous);
}

Headless::~Headless() { ImGui::DestroyContext(context_); }

void Headless::frame(const std::function<void()>& draw) { run(draw, true); }
void Headless::bare_frame(const std::function<void()>& draw) { run(draw, false); }

void Headless::run(const std::function<void()>& draw, bool wrapped) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  Trace* previous_trace = current_trace();
  trace_.clear();
  set_current_trace(&trace_);
  ImGui::NewFrame();
  if (wrapped) begin_main_window();
  draw();
  if (wrapped) end_main_window();
  ImGui::Render();
  vertices_ = ImGui::GetDrawData()->TotalVtxCount;
  set_current_trace(previous_trace);
  ImGui::SetCurrentContext(previous == context_ ? context_ : previous ? previous : context_);
}

void Headless::move(float x, float y) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = ImVec2(x, y);
  if (previous) ImGui::SetCurrentContext(previous);
}

void Headless::click(float x, float y, const std::function<void()>& draw) {
  move(x, y);
  frame(draw);
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MouseDown[0] = true;
  frame(draw);
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MouseDown[0] = false;
  frame(draw);
}

void Headless::escape(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().KeysDown[ImGuiKey_Escape] = true;
  frame(draw);
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().KeysDown[ImGuiKey_Escape] = false;
  frame(draw);
}

namespace {

// The display's background, cleared by the graphics card to a plain colour before anything is
// drawn, and the squares under rounded corners put back to the colour the window was cleared to.
struct DisplayClear {
  ImVec4 colour;
  float corner = 0;
};
// One for each toolkit context: filled while its frame is built and read while the same thread
// draws it, which may come after another window's frame was built and drawn.
thread_local std::map<const ImGuiContext*, DisplayClear> g_display_clears;
// The main window drawn in this frame with an opaque background, and that background's colour.
thread_local const ImGuiWindow* g_main_window = nullptr;
thread_local ImU32 g_main_background = 0;

// The top-left points of the four squares of side `side` in the corners of a rectangle.
std::array<ImVec2, 4> corner_squares(ImVec2 min, ImVec2 max, float side) {
  return {min, ImVec2(max.x - side, min.y), ImVec2(min.x, max.y - side), ImVec2(max.x - side, max.y - side)};
}

// Clears a box given in points to a colour, with the scissor box set to it in the display's
// pixels (GL counts rows from the bottom). The renderer keeps the scissor test on and sets its
// box for every later command.
void clear_box(const ImDrawData& data, ImVec2 min, ImVec2 max, ImVec4 colour) {
  const ImVec2 scale = data.FramebufferScale, at = data.DisplayPos;
  const float height = data.DisplaySize.y * scale.y;
  const auto x0 = static_cast<GLint>((min.x - at.x) * scale.x), x1 = static_cast<GLint>((max.x - at.x) * scale.x);
  const auto y0 = static_cast<GLint>(height - (max.y - at.y) * scale.y),
             y1 = static_cast<GLint>(height - (min.y - at.y) * scale.y);
  if (x1 <= x0 || y1 <= y0) return;
  glScissor(x0, y0, x1 - x0, y1 - y0);
  glClearColor(colour.x, colour.y, colour.z, colour.w);
  glClear(GL_COLOR_BUFFER_BIT);
}

void clear_display(const ImDrawList*, const ImDrawCmd* cmd) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return;
  const auto& c = *static_cast<const DisplayClear*>(cmd->UserCallbackData);
  GLfloat before[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, before);
  // Unscissored, nothing drawn yet: a software renderer only notes the colour for each tile, where
  // a blended quad over the whole window would cost it as much as the rest of a page.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(c.colour.x, c.colour.y, c.colour.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  if (c.corner > 0) {
    const ImVec2 min = data->DisplayPos, max(min.x + data->DisplaySize.x, min.y + data->DisplaySize.y);
    const ImVec4 window(before[0], before[1], before[2], before[3]);
    for (const ImVec2& at : corner_squares(min, max, c.corner))
      clear_box(*data, at, ImVec2(at.x + c.corner, at.y + c.corner), window);
  }
  glClearColor(before[0], before[1], before[2], before[3]);
}

// Fills the display with an opaque colour before anything else is drawn; squares of side
// `corner` at its corners keep the window's own clear colour. False when the colour is not
// opaque, so the caller has to draw it.
bool clear_display_to(ImVec4 colour, float corner) {
  if (colour.w < 1.0f || ImGui::GetStyle().Alpha < 1.0f) return false;
  DisplayClear& c = g_display_clears[ImGui::GetCurrentContext()];
  c = DisplayClear{colour, corner};
  ImGui::GetBackgroundDrawList()->AddCallback(clear_display, &c);
  return true;
}

// A part of the display cleared to a plain colour at its place among the draw commands.
struct RectClear {
  ImVec2 min, max;
  ImVec4 colour;
};
// Each context's clears of its current frame, dropped when the next frame asks for one; the
// deque keeps their addresses, which the draw commands hold, while it grows.
struct FrameClears {
  int frame = -1;
  std::deque<RectClear> rects;
};
thread_local std::map<const ImGuiContext*, FrameClears> g_rect_clears;

void clear_rect(const ImDrawList*, const ImDrawCmd* cmd) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return;
  const auto& c = *static_cast<const RectClear*>(cmd->UserCallbackData);
  GLfloat before[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, before);
  clear_box(*data, c.min, c.max, c.colour);
  glClearColor(before[0], before[1], before[2], before[3]);
}

// Whether a length in points is a whole number of the display's pixels.
bool whole_pixels(float v, float scale) {
  const float px = v * scale;
  return px == std::floor(px);
}

// The main window's background, which fills the display beneath everything: cleared, with the
// rounded corners drawn over the window's clear colour as the toolkit would draw them.
bool paint_main_background(ImVec2 size) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float r = std::floor(std::min(style.WindowRounding, std::min(size.x, size.y) / 2));
  if (!clear_display_to(style.Colors[ImGuiCol_WindowBg], std::max(0.0f, r))) return false;
  if (r <= 0) return true;
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  for (const ImVec2& c : corner_squares(ImVec2(0, 0), size, r)) {
    dl->PushClipRect(c, ImVec2(c.x + r, c.y + r));
    dl->AddRectFilled(ImVec2(0, 0), size, ImGui::GetColorU32(ImGuiCol_WindowBg), r);
    dl->PopClipRect();
  }
  return true;
}

}  // namespace

void fill_rect(ImDrawList* dl, Rect r, Rgba colour, float rounding) {
  const ImU32 packed = IM_COL32(colour.r, colour.g, colour.b, colour.a);
  const ImVec2 a(r.x0, r.y0), b(r.x1, r.y1);
  const ImVec4 clip = dl->_ClipRectStack.back();
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  // The corners' side: the toolkit narrows a rounding that does not fit.
  const float corner = std::ceil(std::max(0.0f, std::min({rounding, (b.x - a.x) * 0.5f - 1, (b.y - a.y) * 0.5f - 1})));
  // The part that is neither corner, as three rectangles within the clip: a whole pixel there
  // is either fully covered or not touched, as the toolkit would draw it.
  const ImVec4 parts[] = {ImVec4(a.x + corner, a.y, b.x - corner, b.y), ImVec4(a.x, a.y + corner, a.x + corner, b.y - corner),
                          ImVec4(b.x - corner, a.y + corner, b.x, b.y - corner)};
  bool aligned = colour.a == 255 && b.x > a.x && b.y > a.y;
  ImVec4 clipped[3];
  for (int i = 0; i < 3 && aligned; ++i) {
    clipped[i] = ImVec4(std::max(parts[i].x, clip.x), std::max(parts[i].y, clip.y), std::min(parts[i].z, clip.z),
                        std::min(parts[i].w, clip.w));
    if (clipped[i].z <= clipped[i].x || clipped[i].w <= clipped[i].y) continue;
    aligned = whole_pixels(clipped[i].x, scale.x) && whole_pixels(clipped[i].z, scale.x) &&
              whole_pixels(clipped[i].y, scale.y) && whole_pixels(clipped[i].w, scale.y);
  }
  if (!aligned) {
    dl->AddRectFilled(a, b, packed, rounding);
    return;
  }
  FrameClears& clears = g_rect_clears[ImGui::GetCurrentContext()];
  if (clears.frame != ImGui::GetFrameCount()) {
    clears.frame = ImGui::GetFrameCount();
    clears.rects.clear();
  }
  const ImVec4 c(colour.r / 255.f, colour.g / 255.f, colour.b / 255.f, 1.0f);
  for (const ImVec4& part : clipped) {
    if (part.z <= part.x || part.w <= part.y) continue;
    clears.rects.push_back(RectClear{ImVec2(part.x, part.y), ImVec2(part.z, part.w), c});
    dl->AddCallback(clear_rect, &clears.rects.back());
  }
  if (corner <= 0) return;
  for (const ImVec2& at : corner_squares(a, b, corner)) {
    dl->PushClipRect(at, ImVec2(at.x + corner, at.y + corner), true);
    dl->AddRectFilled(a, b, packed, rounding);
    dl->PopClipRect();
  }
}

bool clear_display(Rgba colour) {
  return clear_display_to(ImVec4(colour.r / 255.f, colour.g / 255.f, colour.b / 255.f, colour.a / 255.f), 0);
}

void begin_main_window() {
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus;
  const bool painted = paint_main_background(io.DisplaySize);
  if (painted) flags |= ImGuiWindowFlags_NoBackground;
  ImGui::Begin("Marrowvane", nullptr, flags);
  g_main_window = painted ? ImGui::GetCurrentWindow() : nullptr;
  g_main_background = ImGui::GetColorU32(ImGuiCol_WindowBg);
  // The toolkit leaves the outline out with the background; it goes over the scroll bar, as
  // the toolkit's own would, and under everything the page draws.
  const ImGuiStyle& style = ImGui::GetStyle();
  if (painted && style.WindowBorderSize > 0) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(ImVec2(0, 0), io.DisplaySize);
    dl->AddRect(ImVec2(0, 0), io.DisplaySize, ImGui::GetColorU32(ImGuiCol_Border),
                std::floor(std::min(style.WindowRounding, std::min(io.DisplaySize.x, io.DisplaySize.y) / 2)), 0,
                style.WindowBorderSize);
    dl->PopClipRect();
  }
}

void end_main_window() {
  ImGui::End();
  g_main_window = nullptr;
}

bool on_main_background(Rgba colour) {
  return g_main_window && ImGui::GetCurrentWindow() == g_main_window &&
         IM_COL32(colour.r, colour.g, colour.b, colour.a) == g_main_background;
}

}  // namespace marrowvane::ui
