// Small pictures as BMP, TIFF and JPEG files, made by libavcodec's own encoders (through the
// platform's loader), for tests of pictures that other programs offer in those forms only.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "platform/video/av_library.h"
#include "platform/video/still.h"

namespace marrowvane_test {

// A picture whose every pixel differs from its neighbours, with alpha when `alpha`.
inline std::vector<uint8_t> test_pattern(uint32_t width, uint32_t height, bool alpha) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(x * 255 / std::max(1u, width - 1));
      p[1] = uint8_t(y * 255 / std::max(1u, height - 1));
      p[2] = uint8_t((x * 3 + y * 5) % 256);
      p[3] = alpha ? uint8_t(255 - (x + y) % 200) : 255;
    }
  return rgba;
}

// The picture in that format: BMP as 32-bit with alpha or 24-bit without, TIFF as RGBA or RGB,
// JPEG at its best quality without chroma subsampling. Empty when the encoder fails.
inline std::string encode_still(marrowvane_platform::video::StillFormat format, const std::vector<uint8_t>& rgba,
                                uint32_t width, uint32_t height, bool alpha) {
  using marrowvane_platform::video::StillFormat;
  if (!marrowvane_platform::video::load_libraries()) return {};
  const char* name = format == StillFormat::Bmp ? "bmp" : format == StillFormat::Tiff ? "tiff" : "mjpeg";
  AVPixelFormat pixels = format == StillFormat::Jpeg ? AV_PIX_FMT_YUVJ444P
                         : format == StillFormat::Bmp ? (alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24)
                                                      : (alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return {};
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = int(width);
  c->height = int(height);
  c->pix_fmt = pixels;
  c->time_base = {1, 25};
  if (format == StillFormat::Jpeg) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA;
    c->color_range = AVCOL_RANGE_JPEG;
  }
  std::string out;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_open2(c, codec, nullptr) >= 0) {
    frame->width = c->width;
    frame->height = c->height;
    frame->format = pixels;
    frame->quality = c->global_quality;
    if (av_frame_get_buffer(frame, 0) >= 0) {
      SwsContext* sws = sws_getContext(c->width, c->height, AV_PIX_FMT_RGBA, c->width, c->height, pixels,
                                       SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT, nullptr,
                                       nullptr, nullptr);
      const uint8_t* from[4] = {rgba.data(), nullptr, nullptr, nullptr};
      const int strides[4] = {int(width * 4), 0, 0, 0};
      sws_scale(sws, from, strides, 0, c->height, frame->data, frame->linesize);
      sws_freeContext(sws);
      if (avcodec_send_frame(c, frame) >= 0 && avcodec_send_frame(c, nullptr) >= 0 &&
          avcodec_receive_packet(c, packet) >= 0)
        out.assign(reinterpret_cast<const char*>(packet->data), size_t(packet->size));
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return out;
}

}  // namespace marrowvane_test
