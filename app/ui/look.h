// The window's look: the two palettes, the light/dark flag every drawing routine reads, the
// toolkit style built from a palette, and the fonts.
#pragma once

#include <cstdint>
#include <optional>

#include "app/ui/trace.h"

namespace marrowvane::ui {

struct Palette {
  Rgba inset, panel, surface, surface_hover, surface_active, border, border_strong, text, text_secondary, text_muted,
      accent, success, warning, danger, info;
};

extern const Palette kDarkPalette;
extern const Palette kLightPalette;

// Whether the light look shows; false until the first theme update.
bool is_light();
// The palette of the look that shows.
const Palette& palette();

// Follows the settings' appearance (0 system, 1 light, 2 dark); "system" follows what the
// desktop says, dark when it says nothing. Restyles the current context when the look changes.
void set_theme(uint8_t appearance, std::optional<bool> system_light = std::nullopt);

// a + (b - a) * t per channel, rounded half away from zero; alpha 255.
Rgba mix(Rgba a, Rgba b, float t);

// The text faces the window uses.
enum class Face : uint8_t { Body, Small, Heading, Semibold, Section, SetupHeading, Glyph, Mono, Value };

// Installs fonts and style into the current toolkit context; call once after creating it,
// before the first frame.
void install_look();
// Draws what follows in a face until pop_face().
void push_face(Face face);
void pop_face();

}  // namespace marrowvane::ui
