// A watched screen's picture on the graphics card: its planes uploaded as textures (luma, and
// chroma as NV12's pairs or as Cb and Cr apart) and
// turned into colour by a shader with the same BT.709 fixed-point arithmetic as
// `Picture::rgba`, so both give equal bytes. After the first failure of the card (a shader
// that does not build, an upload refused) it is logged once and the picture is converted on
// the processor from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/trace.h"
#include "core/error.h"
#include "platform/picture.h"

namespace marrowvane::screen_gl {

using marrowvane_platform::picture::Picture;

// The shading-language version line every stage starts with (the 3.2 core context's).
inline constexpr std::string_view kVersionLine = "#version 140\n";

// Builds a program from the shared vertex stage (the viewport's four corners, `v_tc` with row
// 0 at the top) and `fragment`; "the shader did not compile: {}" or "the shader did not link:
// {}". The current context must speak GLSL 1.40 or later ("too old" otherwise).
marrowvane_core::Result<unsigned> compile_program(std::string_view fragment);
// A texture with linear filters and clamp-to-edge wrapping.
marrowvane_core::Result<unsigned> new_texture(unsigned target);
// A 2D texture holding RGBA pixels (straight alpha, rows from the top), as the toolkit draws
// images; the current context must be the window's.
marrowvane_core::Result<unsigned> rgba_texture(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);
void delete_texture(unsigned texture);

class ScreenGl {
 public:
  ScreenGl();
  ~ScreenGl();
  ScreenGl(const ScreenGl&) = delete;
  ScreenGl& operator=(const ScreenGl&) = delete;

  // Draws frame `number` into the current viewport, `drawn` pixels wide and high, with the card's
  // shader: pixel for pixel at its own size, filtered linearly when scaled. Uploads only a frame
  // not uploaded yet. Fails, and stays failed, once the card has failed.
  marrowvane_core::Status draw_picture(const Picture& picture, uint64_t number, std::pair<uint32_t, uint32_t> drawn);
  // The picture converted on the processor, as an RGBA texture for the toolkit to draw;
  // converted again only for a new frame.
  marrowvane_core::Result<unsigned> processor_texture(const Picture& picture, uint64_t number);
  bool failed() const { return failed_; }
  // Frees the textures and program; the context they were made in must be current.
  void release();

  // For tests: a fragment stage to build in place of the real one.
  void use_fragment(std::string fragment) { fragment_ = std::move(fragment); }
  struct Counts {
    uint64_t uploads = 0;
    uint64_t allocations = 0;
    uint64_t processor_frames = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  marrowvane_core::Status prepare();
  marrowvane_core::Status upload(const Picture& p);
  void fail(const marrowvane_core::Error& why);

  friend void paint_picture(ScreenGl&, std::shared_ptr<const Picture>, uint64_t, ui::Rect);
  std::vector<std::shared_ptr<void>> kept_;
  int kept_frame_ = -1;
  std::string fragment_;
  unsigned program_ = 0, vao_ = 0, luma_ = 0, chroma_ = 0, cr_ = 0, rgba_ = 0;
  uint32_t width_ = 0, height_ = 0;
  // Whether the chroma uploaded last came as Cb and Cr planes of their own.
  bool split_ = false;
  uint32_t rgba_width_ = 0, rgba_height_ = 0;
  std::optional<uint64_t> uploaded_, converted_;
  bool failed_ = false;
  Counts counts_;
};

// Paints `picture` into `rect` (points) of the current toolkit window while its draw list is
// rendered. The picture and the ScreenGl must live until the frame is rendered.
void paint_picture(ScreenGl& gl, std::shared_ptr<const Picture> picture, uint64_t number, ui::Rect rect);

}  // namespace marrowvane::screen_gl
