#include "app/ui/headless.h"

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>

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

// A part of the main window's background that the graphics card clears to a plain colour.
struct ClearRect {
  ImVec2 min, max;
  ImVec4 colour;
};
// Filled while a frame is built and read while the same thread draws it, before the next frame.
thread_local std::array<ClearRect, 3> g_clear_rects;
// The main window drawn in this frame with an opaque background, and that background's colour.
thread_local const ImGuiWindow* g_main_window = nullptr;
thread_local ImU32 g_main_background = 0;

void clear_rect(const ImDrawList*, const ImDrawCmd* cmd) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return;
  const auto& c = *static_cast<const ClearRect*>(cmd->UserCallbackData);
  const ImVec2 scale = data->FramebufferScale, at = data->DisplayPos;
  const float height = data->DisplaySize.y * scale.y;
  const auto x0 = static_cast<GLint>((c.min.x - at.x) * scale.x), x1 = static_cast<GLint>((c.max.x - at.x) * scale.x);
  const auto y0 = static_cast<GLint>(height - (c.max.y - at.y) * scale.y),
             y1 = static_cast<GLint>(height - (c.min.y - at.y) * scale.y);
  if (x1 <= x0 || y1 <= y0) return;
  // The renderer keeps the scissor test on and sets its box for every later command.
  glScissor(x0, y0, x1 - x0, y1 - y0);
  glClearColor(c.colour.x, c.colour.y, c.colour.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

// The main window's background, which fills the display beneath everything: a blended quad over
// the whole window costs a software renderer as much as the rest of a page. The same pixels come
// from clearing all but the rounded corners, and drawing the corners as the toolkit would.
// Returns false when the background is not opaque, so the toolkit has to draw it.
bool paint_main_background(ImVec2 size) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec4 bg = style.Colors[ImGuiCol_WindowBg];
  if (bg.w < 1.0f || style.Alpha < 1.0f) return false;
  const float r = std::floor(std::min(style.WindowRounding, std::min(size.x, size.y) / 2));
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  g_clear_rects = {ClearRect{ImVec2(r, 0), ImVec2(size.x - r, size.y), bg},
                   ClearRect{ImVec2(0, r), ImVec2(r, size.y - r), bg},
                   ClearRect{ImVec2(size.x - r, r), ImVec2(size.x, size.y - r), bg}};
  for (auto& c : g_clear_rects) dl->AddCallback(clear_rect, &c);
  if (r <= 0) return true;
  const ImVec2 corners[] = {ImVec2(0, 0), ImVec2(size.x - r, 0), ImVec2(0, size.y - r), ImVec2(size.x - r, size.y - r)};
  for (const ImVec2& c : corners) {
    dl->PushClipRect(c, ImVec2(c.x + r, c.y + r));
    dl->AddRectFilled(ImVec2(0, 0), size, ImGui::GetColorU32(ImGuiCol_WindowBg), r);
    dl->PopClipRect();
  }
  return true;
}

}  // namespace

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
