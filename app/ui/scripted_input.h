// Pointer input played into the current toolkit context by hand, for headless frames: what
// Headless::click does in one go, split into steps so a test can press, drag and release.
#pragma once

namespace marrowvane::ui::scripted {

void pointer_at(float x, float y);
void primary(bool down);
void secondary(bool down);
// One frame's scroll, in lines (positive: away from the user).
void wheel(float lines);

}  // namespace marrowvane::ui::scripted
