// Pieces of the watch page: the Mirror or Extend choices, the cards shown while there is no
// picture, and the phone's input card. They report what the user chose in Results; the page
// turns that into requests after the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/screen_gl.h"

namespace marrowvane::ui::watch {

// A screen that can be mirrored; number 4294967295 is the new screen made for extending.
struct Screen {
  uint32_t number = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Pieces {
  std::string name;
  std::vector<Screen> screens;
  std::optional<uint32_t> shown;
  bool extending = false;
  // A mode chosen and not yet taken up: true for Extend.
  std::optional<bool> pending_mode;
  // The device lists no screens of its own (a phone).
  bool no_screens = false;
  std::optional<std::string> mirror_refusal;
  std::optional<std::string> extend_refusal;
  std::optional<std::string> note;
  // 0 Smooth, 1 Sharp.
  uint8_t quality = 0;
  // 0 Sharpest, 1 Larger text, 2 More space.
  uint8_t desk_scale = 0;
};

struct Choice {
  enum class Tag : uint8_t { Mirror, Extend };
  Tag tag = Tag::Mirror;
  uint32_t screen = 0;
  bool operator==(const Choice&) const = default;
};

struct Results {
  std::optional<Choice> choice;
  std::optional<uint8_t> quality;
  std::optional<uint8_t> desk_scale;
  bool retry = false;
  bool ask = false;
};

enum class Card : uint8_t { Asking, Error, Asked, NewScreen, Idle };

// The desk size of a new screen ("Sharpest", "Larger text", "More space") and the picture
// ("Smooth", "Sharp"), each showing `current`; a pick of another value goes into `out`, else
// `out` is left alone. `in_row` lays the choices side by side, else one under another. They
// return the value shown.
uint8_t desk_scale_choice(uint8_t current, std::optional<uint8_t>& out, bool in_row = false);
uint8_t quality_choice(uint8_t current, std::optional<uint8_t>& out, bool in_row = true);
// The settings edit a desk size or picture picked in `chosen` asks for, from `base`: SetConfig
// with `screen_desk` or `screen_motion` changed; none when nothing was picked.
std::optional<ipc::Request> choice_edit(const Results& chosen, const marrowvane_core::config::Config& base);

// The contents of the Mirror or Extend menu.
void choices_grid(const Pieces& in, Results& out);
// What the menu shows for the watch under way in `view` (no refusals: the page offers what the
// watched computer lists); none while nothing is watched.
std::optional<Pieces> pieces_of(const ipc::View& view);
// A card in place of the picture; `phone` adds the phone's line to the asking card.
void card(Card which, std::string_view name, bool phone, const std::optional<std::string>& error, Results& out);
// Whether this computer's mouse and keyboard may work on the watched phone.
void phone_input_card(const ipc::View& view, const std::string& peer, std::string_view name, uint64_t now_ms,
                      Results& out);

// The newest decoded picture of the watched screen, as the decoder hands it to the window.
struct Frame {
  std::shared_ptr<const screen_gl::Picture> picture;
  uint64_t number = 0;
};

// What the watch page keeps: the picture and the drawing state it is drawn with.
struct Page {
  Frame frame;
  std::unique_ptr<screen_gl::ScreenGl> gl = std::make_unique<screen_gl::ScreenGl>();
};

// The watch page: the watched computer's name, the picture fitted into the page with its
// proportions kept, or the card that says why there is none; "Stop watching" and "Try again"
// send their requests through `sink`.
void watch_page(Page& page, const ipc::View& view, uint64_t now_ms, const std::function<void(ipc::Request)>& sink);

}  // namespace marrowvane::ui::watch
