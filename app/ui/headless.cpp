#include "app/ui/headless.h"

#include <imgui.h>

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

void begin_main_window() {
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
  ImGui::Begin("Marrowvane", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
}

void end_main_window() { ImGui::End(); }

}  // namespace marrowvane::ui
