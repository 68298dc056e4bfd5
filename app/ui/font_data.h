// The bytes of the fonts the window draws with.
#pragma once

#include <span>

namespace marrowvane::ui {

// Inter, regular and semibold.
std::span<const unsigned char> font_regular();
std::span<const unsigned char> font_semibold();
// DejaVu Sans, merged in for the symbols Inter lacks.
std::span<const unsigned char> font_symbols();
// DejaVu Sans Mono, for lines of figures that must keep their columns.
std::span<const unsigned char> font_mono();

}  // namespace marrowvane::ui
