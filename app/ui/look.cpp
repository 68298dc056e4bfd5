/*
 * Keeps the two palettes and one light/dark flag shared by every context, turns a palette into the
 * toolkit's style, and builds each context's fonts. ContextLook records, per context, the font
 * atlas, the face pointers and the look its style was last set to. here() finds that record and
 * starts it afresh when the context's atlas is another one. install_look fills and builds the
 * atlas, then calls set_theme, which restyles a context only when its recorded look differs from
 * the wanted one.
 */
#include "app/ui/look.h"

#include <imgui.h>

#include <map>
#include <mutex>
#include <optional>
#include <imgui_freetype.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/ui/font_data.h"
#include "app/ui/window_libraries.h"
#include "core/log.h"

namespace marrowvane::ui {

const Palette kDarkPalette = {
    {13, 15, 19},    {21, 24, 30},    {27, 31, 39},   {35, 40, 51},   {43, 49, 61},
    {39, 44, 54},    {55, 62, 76},    {231, 234, 240}, {150, 158, 173}, {122, 131, 149},
    {92, 124, 250},  {51, 201, 139},  {224, 161, 60}, {229, 85, 88},  {37, 197, 221},
};
const Palette kLightPalette = {
    {233, 235, 241}, {243, 244, 248}, {255, 255, 255}, {240, 242, 247}, {228, 232, 240},
    {217, 221, 230}, {188, 195, 208}, {17, 21, 28},    {90, 99, 115},   {111, 120, 137},
    {59, 91, 219},   {11, 125, 79},   {154, 107, 6},   {204, 43, 49},   {13, 127, 146},
};

namespace {

// Set by set_theme even when no context exists, so a context styled later takes the look chosen
// before it.
bool g_light = false;

ImVec4 v4(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

// Starts from the toolkit's stock light or dark colours, so any slot not overridden below keeps a
// default that matches the look.
void apply_style(const Palette& p, bool light) {
  ImGuiStyle& s = ImGui::GetStyle();
  if (light) {
    ImGui::StyleColorsLight(&s);
  } else {
    ImGui::StyleColorsDark(&s);
  }
  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = v4(p.text);
  c[ImGuiCol_TextDisabled] = v4(p.text_secondary);
  c[ImGuiCol_WindowBg] = v4(p.surface);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = v4(p.surface);
  c[ImGuiCol_Border] = v4(p.border);
  c[ImGuiCol_FrameBg] = v4(p.inset);
  c[ImGuiCol_FrameBgHovered] = v4(p.inset);
  c[ImGuiCol_FrameBgActive] = v4(p.accent);
  c[ImGuiCol_Button] = v4(p.surface);
  c[ImGuiCol_ButtonHovered] = v4(p.surface_hover);
  c[ImGuiCol_ButtonActive] = v4(p.surface_active);
  c[ImGuiCol_Header] = v4(p.surface_hover);
  c[ImGuiCol_HeaderHovered] = v4(p.surface_hover);
  c[ImGuiCol_HeaderActive] = v4(p.surface_active);
  c[ImGuiCol_Separator] = v4(p.border);
  c[ImGuiCol_CheckMark] = v4(p.accent);
  c[ImGuiCol_SliderGrab] = v4(p.accent);
  c[ImGuiCol_SliderGrabActive] = v4(p.accent);
  c[ImGuiCol_TextSelectedBg] = v4(mix(p.inset, p.accent, 0.34f));
  c[ImGuiCol_NavHighlight] = v4(p.accent);
  c[ImGuiCol_MenuBarBg] = v4(p.panel);
  c[ImGuiCol_TitleBg] = v4(p.panel);
  c[ImGuiCol_TitleBgActive] = v4(p.panel);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  // The scroll handle is the text colour at rising opacity: idle, hovered, dragged.
  ImVec4 handle = v4(p.text);
  handle.w = 0.2f;
  c[ImGuiCol_ScrollbarGrab] = handle;
  handle.w = 0.38f;
  c[ImGuiCol_ScrollbarGrabHovered] = handle;
  handle.w = 0.65f;
  c[ImGuiCol_ScrollbarGrabActive] = handle;

  s.WindowRounding = 8;
  s.PopupRounding = 8;
  s.ChildRounding = 8;
  s.FrameRounding = 6;
  s.GrabRounding = 6;
  s.WindowBorderSize = 1;
  s.FrameBorderSize = 1;
  s.ItemSpacing = ImVec2(8, 6);
  s.FramePadding = ImVec2(10, 4);
  s.WindowPadding = ImVec2(6, 6);
  s.ScrollbarSize = 9;
  s.ScrollbarRounding = 4;
  s.GrabMinSize = 24;
}

// Latin, Greek, Cyrillic, punctuation, arrows, technical and other symbols. U+FFFD is left
// out so that what cannot be drawn shows as "?".
constexpr ImWchar kRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000, 0x206F, 0x20A0, 0x20CF,
                               0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF, 0x2500, 0x27BF, 0};

// Each toolkit context (one per desktop window) has its own font atlas and style; the look
// (light or dark) is the same in all of them. Main thread only.
struct ContextLook {
  // The atlas the fonts live in: a context made later at a freed one's address has another.
  ImFontAtlas* atlas = nullptr;
  // Indexed by Face's value, one slot for each of its nine faces.
  std::array<ImFont*, 9> fonts{};
  // The look its style was last set to.
  std::optional<bool> styled;
};
std::map<ImGuiContext*, ContextLook> g_contexts;
ContextLook& here() {
  ContextLook& c = g_contexts[ImGui::GetCurrentContext()];
  // A pointer mismatch replaces the whole record, including on first use, when the stored atlas is
  // null. That drops the old fonts and the styled mark.
  if (c.atlas != ImGui::GetIO().Fonts) c = ContextLook{ImGui::GetIO().Fonts};
  return c;
}

// Loads the main font at `size` for kRanges, then merges the symbol font into the same font for
// glyphs the main one lacks. The atlas does not free either font's bytes.
ImFont* add(std::span<const unsigned char> main, float size) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  ImFont* f = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(main.data()), static_cast<int>(main.size()),
                                             size, &cfg, kRanges);
  ImFontConfig merge;
  merge.FontDataOwnedByAtlas = false;
  merge.MergeMode = true;
  std::span<const unsigned char> sym = font_symbols();
  io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(sym.data()), static_cast<int>(sym.size()), size, &merge,
                                 kRanges);
  return f;
}

}  // namespace

Rgba mix(Rgba a, Rgba b, float t) {
  auto ch = [t](uint8_t x, uint8_t y) {
    // Example: x = 10, y = 20, t = 0.34 gives 13.4, which rounds to 13. The clamp keeps a t
    // outside 0..1 within a byte.
    float v = std::round(x + (float(y) - float(x)) * t);
    return static_cast<uint8_t>(std::clamp(v, 0.f, 255.f));
  };
  return Rgba{ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), 255};
}

bool is_light() { return g_light; }
const Palette& palette() { return g_light ? kLightPalette : kDarkPalette; }

void set_theme(uint8_t appearance, std::optional<bool> system_light) {
  // Appearance 1 means light and 2 means dark; any other value follows system_light. Example: 0
  // with no system answer is dark.
  bool light = appearance == 1 || (appearance != 2 && system_light.value_or(false));
  g_light = light;
  // With no context only the flag changes; install_look applies it to each new context.
  if (!ImGui::GetCurrentContext()) return;
  auto& c = here();
  // An empty optional never equals a bool, so the first call for a context always styles it.
  if (c.styled == light) return;
  c.styled = light;
  apply_style(palette(), light);
}

void install_look() {
  ImGuiIO& io = ImGui::GetIO();
  // Clearing drops the atlas's fonts; every face pointer is replaced below.
  io.Fonts->Clear();
  // Without FreeType the toolkit's own builder draws the same fonts, a little less crisp.
  if (auto freetype = libraries::load_fonts(); freetype) {
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    io.Fonts->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  } else {
    // The warning is logged once per process, though every context takes the same fallback.
    static std::once_flag told;
    std::call_once(told, [&] {
      marrowvane_core::log::warn("marrowvane::look", "the fonts are built without FreeType: {}", freetype.error().chain());
    });
    io.Fonts->FontBuilderIO = nullptr;
  }
  auto& f = here().fonts;
  f[size_t(Face::Body)] = add(font_regular(), 13);
  f[size_t(Face::Small)] = add(font_regular(), 11.5f);
  f[size_t(Face::Heading)] = add(font_semibold(), 14);
  f[size_t(Face::Semibold)] = add(font_semibold(), 13);
  f[size_t(Face::Section)] = add(font_semibold(), 10.5f);
  f[size_t(Face::SetupHeading)] = add(font_semibold(), 17);
  f[size_t(Face::Glyph)] = add(font_symbols(), 15);
  f[size_t(Face::Mono)] = add(font_mono(), 12);
  f[size_t(Face::Value)] = add(font_regular(), 14);
  io.FontDefault = f[size_t(Face::Body)];
  io.Fonts->Build();
  // The styled mark is forgotten so the set_theme below restyles this context. Passing 1 or 2
  // reapplies the current flag without asking the system again.
  here().styled.reset();
  set_theme(g_light ? 1 : 2);
}

void push_face(Face face) {
  ImFont* f = here().fonts[size_t(face)];
  // Falling back to the current font still pushes one font, so push_face and pop_face stay paired.
  ImGui::PushFont(f && f->IsLoaded() ? f : ImGui::GetFont());
}

void pop_face() { ImGui::PopFont(); }

}  // namespace marrowvane::ui
