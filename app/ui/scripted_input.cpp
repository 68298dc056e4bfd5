/*
 * Writes pointer position, the first and second buttons, and one frame's wheel scroll straight
 * into the current toolkit context's input state.
 */
#include "app/ui/scripted_input.h"

#include <imgui.h>

namespace marrowvane::ui::scripted {

void pointer_at(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
void primary(bool down) { ImGui::GetIO().MouseDown[0] = down; }
void secondary(bool down) { ImGui::GetIO().MouseDown[1] = down; }
void wheel(float lines) { ImGui::GetIO().MouseWheel = lines; }

}  // namespace marrowvane::ui::scripted
