/*
 * Compresses NV12 screen pictures into H.264 through libx264 or HEVC through libx265, set up for
 * low latency. Encoder::open checks the plan, opens the libraries, configures the codec context
 * and allocates the one frame and one packet every later call reuses. A picture enters either
 * through encode, which copies it into that frame, or for H.264 through canvas, which lends the
 * frame's own planes for the caller to fill before calling encode_canvas. encode_canvas stamps the
 * time, forces key frames when due and drains the packets into EncodedFrames; encode_codecs and
 * plan_bitrate choose what open is given, and set_bitrate changes the rate of an open encoder.
 */
#include "platform/video/encoder.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/annex_b.h"
#include "platform/video/av.h"
#include "platform/video/av_library.h"

namespace marrowvane_platform::video {

using marrowvane_core::Result;

// The libavcodec objects an Encoder owns; frame and packet are allocated once in open and reused
// for every picture and every output.
struct Encoder::Av {
  ContextPtr context;
  FramePtr frame;
  PacketPtr packet;
};

uint32_t plan_bitrate(const MirrorPlan& plan) {
  // About 0.07 bits per pixel per frame at detail 100: 1920 × 1080 at 30 fps gives 2,073,600 × 30
  // × 0.07 = 4,354,560 bps, and detail 50 halves it. The result is held between 1 and 20 Mbps.
  const double bps = double(plan.width) * double(plan.height) * double(plan.fps) * 0.07 * double(plan.detail) / 100.0;
  return uint32_t(std::clamp(bps, 1'000'000.0, 20'000'000.0));
}

std::vector<std::string> encode_codecs() {
  // MARROWVANE_SCREEN_CODECS ("hevc,h264", most wanted first) lets a test or a person with a
  // fast enough processor send HEVC; names without an encoder here are left out, and a list
  // left empty is no list.
  if (const char* wanted = std::getenv("MARROWVANE_SCREEN_CODECS")) {
    // Names are taken between commas; an empty one, as in "h264,,hevc", maps to no encoder and is
    // skipped, as is a repeat, so "hevc,h264,hevc" gives hevc then h264 when both encoders exist.
    std::vector<std::string> out;
    std::string_view rest = wanted;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string name(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      const char* encoder = name == "h264" ? "libx264" : name == "hevc" ? "libx265" : nullptr;
      if (encoder && avcodec_find_encoder_by_name(encoder) && std::find(out.begin(), out.end(), name) == out.end())
        out.push_back(name);
    }
    if (!out.empty()) return out;
  }
  // libx265 cannot keep up with a screen on the processors this runs on.
  if (avcodec_find_encoder_by_name("libx264")) return {"h264"};
  return {};
}

// A frame is droppable only when it has at least one picture slice and every slice is one no other
// picture refers to; a frame of parameter sets or other non-slice units alone is not.
bool droppable(std::span<const uint8_t> frame, bool hevc) {
  bool any_slice = false;
  for (auto unit : marrowvane_core::annex_b::units(frame)) {
    const uint8_t type = marrowvane_core::annex_b::unit_type(unit, hevc);
    if (hevc) {
      // HEVC types above 31 are not slice data and are passed over.
      if (type > 31) continue;
      any_slice = true;
      // Types 0, 2, ..., 14 are sub-layer non-reference pictures.
      if (type > 14 || type % 2 != 0) return false;
    } else {
      // H.264 types 1 to 5 are the coded slices; the 0x60 bits of the header byte are nal_ref_idc,
      // nonzero when the slice may be referred to.
      if (type < 1 || type > 5) continue;
      any_slice = true;
      if ((unit[0] & 0x60) != 0) return false;
    }
  }
  return any_slice;
}

namespace {

void apply_rate(AVCodecContext* c, uint32_t bps) {
  c->bit_rate = bps;
  // One second may carry at most one and a half times the average.
  c->rc_max_rate = int64_t(double(bps) * 1.5);
  // The buffer holds one second at the maximum rate: 4,000,000 bps gives a 6,000,000 bps ceiling
  // and a 6,000,000-bit buffer. It is capped to fit the int field.
  c->rc_buffer_size = int(std::min<int64_t>(c->rc_max_rate, INT32_MAX));
}

}  // namespace

Result<std::unique_ptr<Encoder>> Encoder::open(const MirrorPlan& plan, const std::string& codec) {
  const bool hevc = codec == "hevc";
  if (!hevc && codec != "h264")
    return marrowvane_core::fail(fmt::format("this computer cannot send a screen as {}", codec));
  const char* name = hevc ? "Hevc" : "H264";
  // Even sides because 4:2:0 chroma is half the size each way; each side stays within 8192, the
  // bound the decoder's 8192 × 8192 limit allows.
  if (plan.width == 0 || plan.height == 0 || plan.width % 2 || plan.height % 2 || plan.width > 8192 || plan.height > 8192)
    return marrowvane_core::fail(fmt::format("a {} encoder cannot take a picture of {} × {}", name, plan.width, plan.height));
  // The checks that need no library come first, so a bad plan fails without opening them.
  if (auto loaded = load_libraries(); !loaded)
    return marrowvane_core::fail(std::move(loaded.error()).context(fmt::format("could not start a {} encoder", name)));
  route_av_logs();
  const AVCodec* found = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!found) return marrowvane_core::fail(fmt::format("this computer has no {} encoder", name));

  std::unique_ptr<Encoder> e(new Encoder());
  e->av_ = std::make_unique<Av>();
  e->hevc_ = hevc;
  e->width_ = plan.width;
  e->height_ = plan.height;
  e->base_bitrate_ = e->bitrate_ = plan_bitrate(plan);
  const int fps = std::max<int>(1, plan.fps);
  // A key frame every ten seconds' worth of frames: 300 at 30 fps, or 10 when fps is 0 and taken
  // as 1.
  e->key_every_ = uint32_t(fps) * 10;

  ContextPtr c(avcodec_alloc_context3(found));
  if (!c) return marrowvane_core::fail(fmt::format("could not open a {} encoder", name));
  c->width = int(plan.width);
  c->height = int(plan.height);
  // libx265 is given planar 4:2:0 and libx264 NV12 directly; encode splits the chroma pairs only
  // for HEVC, and canvas is offered only for H.264, whose frame then has the caller's layout.
  c->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  // Millisecond ticks, so at_ms goes straight into pts and back out of each packet.
  c->time_base = AVRational{1, 1000};
  c->framerate = AVRational{fps, 1};
  c->gop_size = int(e->key_every_);
  // No B-frames, so packets come out in the order pictures went in and none waits for a later
  // picture.
  c->max_b_frames = 0;
  c->thread_count = 0;
  // Limited-range BT.709 is signalled both here and on the frame below.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  apply_rate(c.get(), e->bitrate_);
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  // A key frame asked for by pict_type is a real IDR that a new watcher can start from.
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  // The High profile without B-frames, which hardware decoders everywhere take: the fastest
  // preset alone would give Baseline, and the 8x8 transform that makes it High costs little.
  if (!hevc) {
    av_opt_set(c->priv_data, "profile", "high", 0);
    av_opt_set(c->priv_data, "x264-params", "8x8dct=1", 0);
  }
  // repeat-headers puts the parameter sets into every key frame, which a decoder that joins late
  // is built from; frame-threads=1 keeps x265 from holding frames back across threads.
  if (hevc) av_opt_set(c->priv_data, "x265-params", "log-level=error:repeat-headers=1:frame-threads=1", 0);
  if (const int opened = avcodec_open2(c.get(), found, nullptr); opened < 0)
    return marrowvane_core::fail(fmt::format("could not open a {} encoder ({})", name, av_text(opened)));

  FramePtr f(av_frame_alloc());
  PacketPtr p(av_packet_alloc());
  // Everything is moved into e only once all steps succeeded; an early return frees what was made
  // so far through the owning handles.
  if (!f || !p) return marrowvane_core::fail(fmt::format("could not open a {} encoder", name));
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  if (const int got = av_frame_get_buffer(f.get(), 0); got < 0)
    return marrowvane_core::fail(fmt::format("could not make room for a picture ({})", av_text(got)));
  e->av_->context = std::move(c);
  e->av_->frame = std::move(f);
  e->av_->packet = std::move(p);
  return e;
}

Encoder::~Encoder() = default;

void Encoder::set_bitrate(uint32_t bps) {
  // Zero is raised to 1; base_bitrate_ keeps the rate from the plan.
  bitrate_ = std::max<uint32_t>(bps, 1);
  apply_rate(av_->context.get(), bitrate_);
}

Result<std::vector<EncodedFrame>> Encoder::encode(const Nv12& picture, uint32_t at_ms, bool key) {
  // The picture is tightly packed NV12: luma rows width_ bytes apart, then height_/2 chroma rows
  // of width_ bytes, so 921,600 and 460,800 bytes at 1280 × 720.
  const uint64_t luma_size = uint64_t(width_) * height_;
  const uint64_t chroma_size = luma_size / 2;
  if (picture.luma.size() < luma_size || picture.chroma.size() < chroma_size)
    return marrowvane_core::fail("a picture is smaller than the encoder's size");
  AVFrame* f = av_->frame.get();
  // The encoder may still hold a reference to the frame's buffers from the last picture; making
  // the frame writable gives it fresh buffers in that case rather than overwriting data in use.
  if (const int w = av_frame_make_writable(f); w < 0)
    return marrowvane_core::fail(fmt::format("could not make room for a picture ({})", av_text(w)));
  // Copied row by row, because linesize can be wider than width_.
  for (uint32_t y = 0; y < height_; ++y)
    std::memcpy(f->data[0] + int64_t(y) * f->linesize[0], picture.luma.data() + uint64_t(y) * width_, width_);
  for (uint32_t y = 0; y < height_ / 2; ++y) {
    const uint8_t* in = picture.chroma.data() + uint64_t(y) * width_;
    if (!hevc_) {
      std::memcpy(f->data[1] + int64_t(y) * f->linesize[1], in, width_);
      continue;
    }
    uint8_t* u = f->data[1] + int64_t(y) * f->linesize[1];
    uint8_t* v = f->data[2] + int64_t(y) * f->linesize[2];
    // Each chroma row holds width_/2 Cb, Cr pairs, split here into the separate Cb and Cr planes
    // libx265 was given.
    for (uint32_t x = 0; x < width_ / 2; ++x) {
      u[x] = in[2 * x];
      v[x] = in[2 * x + 1];
    }
  }
  return encode_canvas(at_ms, key);
}

marrowvane_core::Result<std::optional<Encoder::Canvas>> Encoder::canvas() {
  // HEVC's frame is planar and cannot take NV12 rows, so the caller has to use encode instead.
  if (hevc_) return std::optional<Canvas>();
  AVFrame* f = av_->frame.get();
  if (const int w = av_frame_make_writable(f); w < 0)
    return marrowvane_core::fail(fmt::format("could not make room for a picture ({})", av_text(w)));
  // The frame's luma and interleaved chroma planes with their strides; the caller fills them and
  // then calls encode_canvas.
  return std::optional<Canvas>(Canvas{f->data[0], f->linesize[0], f->data[1], f->linesize[1]});
}

Result<std::vector<EncodedFrame>> Encoder::encode_canvas(uint32_t at_ms, bool key) {
  AVFrame* f = av_->frame.get();
  // Times only grow: two pictures of one millisecond are a millisecond apart.
  int64_t pts = int64_t(at_ms);
  // Two pictures at 1000 ms get pts 1000 and 1001, and a third at 1001 then gets 1002.
  if (pts <= last_pts_) pts = last_pts_ + 1;
  last_pts_ = pts;
  f->pts = pts;
  const auto now = std::chrono::steady_clock::now();
  // A key frame at least every 10 s, whatever the frame rate turned out to be.
  if (!last_key_ || now - *last_key_ >= std::chrono::seconds(10) || since_key_ + 1 >= key_every_) key = true;
  f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->key_frame = key ? 1 : 0;

  AVCodecContext* c = av_->context.get();
  if (const int sent = avcodec_send_frame(c, f); sent < 0)
    return marrowvane_core::fail(fmt::format("could not encode a frame ({})", av_text(sent)));
  std::vector<EncodedFrame> out;
  for (;;) {
    AVPacket* p = av_->packet.get();
    const int got = avcodec_receive_packet(c, p);
    // EAGAIN means the encoder wants more pictures before it gives another packet; every packet
    // ready is taken before returning.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) return marrowvane_core::fail(fmt::format("a frame did not compress ({})", av_text(got)));
    EncodedFrame frame;
    frame.data.assign(p->data, p->data + p->size);
    frame.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    // Key frames are never droppable; the others are judged from their slice headers.
    frame.droppable = !frame.key && droppable(frame.data, hevc_);
    // Clamped into the uint32_t range that at_ms uses.
    frame.at_ms = uint32_t(std::clamp<int64_t>(p->pts, 0, UINT32_MAX));
    av_packet_unref(p);
    // The key clock restarts only when a key packet actually comes out, and it records the time
    // taken before the frame was sent.
    if (frame.key) {
      last_key_ = now;
      since_key_ = 0;
    } else {
      ++since_key_;
    }
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace marrowvane_platform::video
