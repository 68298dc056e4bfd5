/*
 * Draws watched-screen pictures on the graphics card. ScreenGl holds a program, a vertex array,
 * three plane textures and an RGBA texture. draw_picture builds them on first use, uploads a
 * picture only when its number changes, and lets the fragment shader turn the planes into colour.
 * paint_picture queues that draw as a draw-list callback and keeps its data alive until the next
 * frame. A picture that is already RGBA, or any picture once the card has failed, is instead
 * converted by the processor through processor_texture and added as an image.
 */
#include "app/ui/screen_gl.h"

// Makes glext.h declare entry points such as glCreateShader and glGenVertexArrays as plain
// functions.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/log.h"

namespace marrowvane::screen_gl {

namespace mc = marrowvane_core;

namespace {

// Needs no vertex attributes: vertices 0 to 3 become the corners (0,0), (1,0), (0,1) and (1,1) of
// a strip covering the whole viewport. The texture row is flipped so the picture's first row is
// drawn at the top. Example: vertex 2 gives corner (0,1), position (-1, 1) and tc (0, 0).
constexpr std::string_view kVertex = R"(
out vec2 v_tc;
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
  v_tc = vec2(corner.x, 1.0 - corner.y);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Drawn at its own size, each output pixel reads its own picture pixel; scaled, the planes are
// sampled with linear filtering. Either way the colour is converted with integers, exactly as
// the processor does: (Y - 16) * 298 plus the chroma terms, then (sum + 128) >> 8 clamped.
// Chroma comes as NV12's Cb, Cr pairs in one texture, or (u_split) as Cb and Cr in two.
constexpr std::string_view kNv12 = R"(
in vec2 v_tc;
out vec4 colour;
uniform sampler2D u_luma;
uniform sampler2D u_chroma;
uniform sampler2D u_cr;
uniform bool u_split;
uniform ivec2 u_size;
uniform bool u_exact;
int channel(int sum) { return clamp((sum + 128) >> 8, 0, 255); }
void main() {
  ivec2 p = clamp(ivec2(v_tc * vec2(u_size)), ivec2(0), u_size - 1);
  float y = u_exact ? texelFetch(u_luma, p, 0).r : texture(u_luma, v_tc).r;
  int l = (int(y * 255.0 + 0.5) - 16) * 298;
  vec2 c = u_exact ? texelFetch(u_chroma, p / 2, 0).rg : texture(u_chroma, v_tc).rg;
  if (u_split) c.g = u_exact ? texelFetch(u_cr, p / 2, 0).r : texture(u_cr, v_tc).r;
  int cb = int(c.r * 255.0 + 0.5) - 128;
  int cr = int(c.g * 255.0 + 0.5) - 128;
  colour = vec4(float(channel(l + 459 * cr)), float(channel(l - 55 * cb - 136 * cr)),
                float(channel(l + 541 * cb)), 255.0) / 255.0;
}
)";

// Reads one error from GL's queue, the oldest still pending.
mc::Error gl_error(std::string_view what) {
  GLenum e = glGetError();
  return mc::Error(fmt::format("{} (OpenGL error 0x{:x})", what, e));
}

// The buffer is at least one byte, so data() can be written to even when the log is empty.
// Trailing NULs and newlines are trimmed.
std::string info_log(GLuint object, bool program) {
  GLint length = 0;
  program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length) : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  std::string text(size_t(std::max(length, 1)), '\0');
  program ? glGetProgramInfoLog(object, length, nullptr, text.data())
          : glGetShaderInfoLog(object, length, nullptr, text.data());
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  return text;
}

mc::Result<GLuint> stage(GLenum kind, std::string_view body) {
  GLuint s = glCreateShader(kind);
  // The version line has to come before anything else in GLSL.
  std::string text = std::string(kVersionLine) + std::string(body);
  const char* src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  // On failure the shader is deleted, so the caller holds nothing to free.
  if (!ok) {
    std::string log = info_log(s, false);
    glDeleteShader(s);
    return tl::unexpected(mc::Error(fmt::format("the shader did not compile: {}", log)));
  }
  return s;
}

}  // namespace

mc::Result<unsigned> compile_program(std::string_view fragment) {
  const char* version = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
  int major = 0, minor = 0;
  // Version "4.60" gives 4 * 100 + 60 = 460; anything below 1.40, or a string that does not parse,
  // is refused.
  if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2 || major * 100 + minor < 140) {
    return tl::unexpected(mc::Error("this OpenGL is too old for single-channel textures"));
  }
  auto vs = stage(GL_VERTEX_SHADER, kVertex);
  if (!vs) return tl::unexpected(vs.error());
  auto fs = stage(GL_FRAGMENT_SHADER, fragment);
  if (!fs) {
    // The compiled vertex shader would otherwise be left behind.
    glDeleteShader(*vs);
    return tl::unexpected(fs.error());
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  // Once the program is linked, the shaders are no longer needed; GL frees them with the program.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    std::string log = info_log(program, true);
    glDeleteProgram(program);
    return tl::unexpected(mc::Error(fmt::format("the shader did not link: {}", log)));
  }
  return program;
}

mc::Result<unsigned> new_texture(unsigned target) {
  GLuint t = 0;
  glGenTextures(1, &t);
  if (t == 0) return tl::unexpected(gl_error("no texture could be made"));
  glBindTexture(target, t);
  // Linear filtering serves the scaled path; texelFetch in the exact path ignores filtering.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return t;
}

mc::Result<unsigned> rgba_texture(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  // Example: 2×2 pixels need exactly 16 bytes.
  if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4)
    return mc::fail("the picture's size does not match its pixels");
  auto t = new_texture(GL_TEXTURE_2D);
  if (!t) return t;
  // RGBA8 rows are always a multiple of four bytes, so an alignment of 4 adds no padding.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  if (GLenum e = glGetError(); e != GL_NO_ERROR) {
    // The new texture is deleted, so a refused picture leaves nothing behind.
    GLuint gone = *t;
    glDeleteTextures(1, &gone);
    return mc::failf("the card refused the picture (GL error {:#x})", e);
  }
  return *t;
}

void delete_texture(unsigned texture) {
  GLuint t = texture;
  if (t) glDeleteTextures(1, &t);
}

ScreenGl::ScreenGl() : fragment_(kNv12) {}

ScreenGl::~ScreenGl() = default;

// Deletes every GL object, zeroes the names and forgets the uploaded and converted numbers and
// sizes. The next draw therefore rebuilds everything and allocates the textures again. failed_ is
// left as it is.
void ScreenGl::release() {
  for (GLuint* t : {&luma_, &chroma_, &cr_, &rgba_}) {
    if (*t) glDeleteTextures(1, t);
    *t = 0;
  }
  if (program_) glDeleteProgram(program_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
  program_ = vao_ = 0;
  uploaded_.reset();
  converted_.reset();
  width_ = height_ = rgba_width_ = rgba_height_ = 0;
  split_ = false;
}

// Only the first failure is logged; later ones just keep the flag set.
void ScreenGl::fail(const mc::Error& why) {
  if (!failed_) {
    mc::log::warn("marrowvane::screen_gl",
                  "could not draw a watched screen on the graphics card, so converting it on the CPU: {}",
                  why.chain());
  }
  failed_ = true;
}

// Returns at once when program_ is nonzero.
mc::Status ScreenGl::prepare() {
  if (program_) return {};
  auto program = compile_program(fragment_);
  if (!program) return tl::unexpected(program.error());
  program_ = *program;
  glGenVertexArrays(1, &vao_);
  auto luma = new_texture(GL_TEXTURE_2D);
  if (!luma) return tl::unexpected(luma.error());
  luma_ = *luma;
  auto chroma = new_texture(GL_TEXTURE_2D);
  if (!chroma) return tl::unexpected(chroma.error());
  chroma_ = *chroma;
  auto cr = new_texture(GL_TEXTURE_2D);
  if (!cr) return tl::unexpected(cr.error());
  cr_ = *cr;
  return {};
}

mc::Status ScreenGl::upload(const Picture& p) {
  // Chroma is half size, rounded up: a width of 5 gives 3.
  uint32_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  // The planes must hold what size and strides say; the card is never handed bytes past them.
  if (p.width == 0 || p.height == 0 || !p.planes().whole() || (!p.split_chroma() && p.chroma_stride % 2 != 0))
    return tl::unexpected(mc::Error("the picture's planes are shorter than its size"));
  const bool split = p.split_chroma();
  // A texture is made again when the size or the chroma's form changes, else written over.
  const bool same = p.width == width_ && p.height == height_ && split == split_;
  auto plane = [&](GLuint texture, GLint format, GLenum layout, uint32_t w, uint32_t h, GLint row, const uint8_t* bytes) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row);
    // Same size and form: the existing storage is written over; otherwise it is allocated again.
    if (same) glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), layout, GL_UNSIGNED_BYTE, bytes);
    else glTexImage2D(GL_TEXTURE_2D, 0, format, GLsizei(w), GLsizei(h), 0, layout, GL_UNSIGNED_BYTE, bytes);
  };
  // Strides are in bytes and widths can be anything, so rows get no alignment padding.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  plane(luma_, GL_R8, GL_RED, p.width, p.height, GLint(p.luma_stride), p.luma.data());
  if (split) {
    plane(chroma_, GL_R8, GL_RED, cw, ch, GLint(p.chroma_stride), p.chroma.data());
    plane(cr_, GL_R8, GL_RED, cw, ch, GLint(p.cr_stride), p.cr.data());
  } else {
    // The row length is counted in two-byte pixels: a stride of 1920 bytes gives 960.
    plane(chroma_, GL_RG8, GL_RG, cw, ch, GLint(p.chroma_stride / 2), p.chroma.data());
  }
  if (!same) ++counts_.allocations;
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Sizes are stored only after a clean upload, so a refused one makes the next upload allocate
  // again.
  if (glGetError() != GL_NO_ERROR) return tl::unexpected(mc::Error("the graphics card refused the picture"));
  width_ = p.width;
  height_ = p.height;
  split_ = split;
  ++counts_.uploads;
  return {};
}

mc::Status ScreenGl::draw_picture(const Picture& picture, uint64_t number, std::pair<uint32_t, uint32_t> drawn) {
  if (failed_) return tl::unexpected(mc::Error("the graphics card failed earlier"));
  // Drains errors left by other drawing, so the checks below only see this draw's.
  while (glGetError() != GL_NO_ERROR) {
  }
  auto ready = prepare();
  if (ready && uploaded_ != number) {
    // A picture that is itself broken is refused without giving up on the card.
    if (auto up = upload(picture); !up) {
      // The picture's own size check fails without giving up on the card: the error goes back and
      // failed_ stays unset.
      if (up.error().chain() == "the picture's planes are shorter than its size") return up;
      ready = up;
    } else {
      uploaded_ = number;
    }
  }
  if (!ready) {
    fail(ready.error());
    return ready;
  }
  glUseProgram(program_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, luma_);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, chroma_);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, cr_);
  glUniform1i(glGetUniformLocation(program_, "u_luma"), 0);
  glUniform1i(glGetUniformLocation(program_, "u_chroma"), 1);
  glUniform1i(glGetUniformLocation(program_, "u_cr"), 2);
  glUniform1i(glGetUniformLocation(program_, "u_split"), split_ ? 1 : 0);
  glUniform2i(glGetUniformLocation(program_, "u_size"), GLint(width_), GLint(height_));
  // Exact sampling is used only when the viewport in pixels equals the picture's size.
  glUniform1i(glGetUniformLocation(program_, "u_exact"), drawn.first == width_ && drawn.second == height_ ? 1 : 0);
  glBindVertexArray(vao_);
  // The shader writes opaque colour, which replaces what was under the picture.
  glDisable(GL_BLEND);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // Texture unit 0 is made active again for the drawing that follows.
  glActiveTexture(GL_TEXTURE0);
  if (glGetError() != GL_NO_ERROR) {
    mc::Error e("the graphics card would not draw the picture");
    fail(e);
    return tl::unexpected(e);
  }
  return {};
}

mc::Result<unsigned> ScreenGl::processor_texture(const Picture& picture, uint64_t number) {
  // The same picture number reuses the texture already converted.
  if (rgba_ && converted_ == number) return rgba_;
  auto pixels = picture.rgba();
  if (!pixels) return tl::unexpected(pixels.error());
  if (!rgba_) {
    auto t = new_texture(GL_TEXTURE_2D);
    if (!t) return tl::unexpected(t.error());
    rgba_ = *t;
  }
  glBindTexture(GL_TEXTURE_2D, rgba_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Same size: written over; otherwise storage is allocated again and the size recorded.
  if (picture.width == rgba_width_ && picture.height == rgba_height_) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(picture.width), GLsizei(picture.height), GL_RGBA, GL_UNSIGNED_BYTE,
                    pixels->data());
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(picture.width), GLsizei(picture.height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, pixels->data());
    rgba_width_ = picture.width;
    rgba_height_ = picture.height;
  }
  converted_ = number;
  ++counts_.processor_frames;
  return rgba_;
}

namespace {

// Everything the callback needs at render time; the shared picture stays alive until then.
struct Paint {
  ScreenGl* gl;
  std::shared_ptr<const Picture> picture;
  uint64_t number;
  ui::Rect rect;
};

void paint_callback(const ImDrawList*, const ImDrawCmd* cmd) {
  const Paint* paint = static_cast<const Paint*>(cmd->UserCallbackData);
  ImDrawData* dd = ImGui::GetDrawData();
  float sx = dd->FramebufferScale.x, sy = dd->FramebufferScale.y;
  float fb_h = dd->DisplaySize.y * sy;
  const ui::Rect& r = paint->rect;
  // GL counts rows from the bottom, so y is measured from the rectangle's lower edge. Example:
  // display height 700 at scale 1 with y1 = 500 gives y = 200.
  GLint x = GLint((r.x0 - dd->DisplayPos.x) * sx), y = GLint(fb_h - (r.y1 - dd->DisplayPos.y) * sy);
  const GLsizei w = GLsizei(r.width() * sx), h = GLsizei(r.height() * sy);
  glViewport(x, y, w, h);
  // The viewport alone bounds the picture. The scissor test is turned back on afterwards for the
  // toolkit's later commands, which set their own box.
  glDisable(GL_SCISSOR_TEST);
  (void)paint->gl->draw_picture(*paint->picture, paint->number, {uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0))});
  glEnable(GL_SCISSOR_TEST);
}

}  // namespace

void paint_picture(ScreenGl& gl, std::shared_ptr<const Picture> picture, uint64_t number, ui::Rect rect) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (!picture) return;
  // A picture that is colour already goes up as a texture; only planes need the card's shader.
  if (!gl.failed() && !picture->is_rgba()) {
    // What the callback reads is kept until the next frame: by then this one was rendered.
    int frame = ImGui::GetFrameCount();
    // The first picture of a new frame clears the kept paints; the previous frame has been
    // rendered by then.
    if (frame != gl.kept_frame_) {
      gl.kept_.clear();
      gl.kept_frame_ = frame;
    }
    auto paint = std::make_shared<Paint>(Paint{&gl, std::move(picture), number, rect});
    gl.kept_.push_back(paint);
    dl->AddCallback(paint_callback, paint.get());
    // Lets the toolkit's renderer restore its own GL state after the callback changed the program,
    // viewport and textures.
    dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    return;
  }
  // The processor path: conversion is cached by number, and a failure draws nothing.
  auto texture = gl.processor_texture(*picture, number);
  if (!texture) return;
  dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(*texture)), ImVec2(rect.x0, rect.y0),
               ImVec2(rect.x1, rect.y1));
}

}  // namespace marrowvane::screen_gl
