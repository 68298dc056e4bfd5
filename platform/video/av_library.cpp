/*
 * Resolves the libavutil, libavcodec and libswscale functions the video code calls from libraries
 * opened at run time rather than linked at start. Three global SharedLibrary objects each name a
 * library's file and the words used for it in a failure; load_libraries opens them in turn, and
 * each MARROWVANE_FORWARD line ties one av or sws function to the library it is looked up in. The
 * video code has load_libraries succeed before it makes any of these calls, as open_decoder and
 * Encoder::open both do.
 */
#include "platform/video/av_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "core/shared_library.h"

namespace {

// The second argument is the description of the library that a failure to open it carries, so the
// reader learns which of the three is missing.
marrowvane_core::SharedLibrary g_avutil("libavutil.so.57", "the video library libavutil");
marrowvane_core::SharedLibrary g_avcodec("libavcodec.so.59", "the video codec library libavcodec");
marrowvane_core::SharedLibrary g_swscale("libswscale.so.6", "the picture conversion library libswscale");

}  // namespace

namespace marrowvane_platform::video {

// Returns the first failure as it came and stops there, so a missing libswscale is only reported
// once the two before it opened; an empty Status means all three opened.
marrowvane_core::Status load_libraries() {
  // The order holds avutil first, since libavcodec and libswscale are built on it.
  for (auto* library : {&g_avutil, &g_avcodec, &g_swscale})
    if (auto loaded = library->load(); !loaded) return loaded;
  return {};
}

}  // namespace marrowvane_platform::video

// Each entry gives the library to look the function up in, its return type, its name, its C
// parameter list and the argument list that passes those parameters on; the name and signature
// have to match the declarations in the headers included above.
MARROWVANE_FORWARD(g_avutil, AVBufferRef *, av_buffer_alloc, (size_t size), (size))
MARROWVANE_FORWARD(g_avutil, AVBufferRef *, av_buffer_ref, (const AVBufferRef *buf), (buf))
MARROWVANE_FORWARD(g_avutil, void, av_buffer_unref, (AVBufferRef **buf), (buf))
MARROWVANE_FORWARD(g_avutil, AVFrame*, av_frame_alloc, (void), ())
MARROWVANE_FORWARD(g_avutil, void, av_frame_free, (AVFrame **frame), (frame))
MARROWVANE_FORWARD(g_avutil, int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
MARROWVANE_FORWARD(g_avutil, int, av_frame_make_writable, (AVFrame *frame), (frame))
MARROWVANE_FORWARD(g_avutil, void, av_frame_unref, (AVFrame *frame), (frame))
MARROWVANE_FORWARD(g_avutil, int, av_image_get_buffer_size, (enum AVPixelFormat pix_fmt, int width, int height, int align), (pix_fmt, width, height, align))
MARROWVANE_FORWARD(g_avutil, const char *, av_get_pix_fmt_name, (enum AVPixelFormat pix_fmt), (pix_fmt))
MARROWVANE_FORWARD(g_avutil, const AVPixFmtDescriptor *, av_pix_fmt_desc_get, (enum AVPixelFormat pix_fmt), (pix_fmt))
MARROWVANE_FORWARD(g_avutil, int, av_log_format_line2, (void *ptr, int level, const char *fmt, va_list vl, char *line, int line_size, int *print_prefix), (ptr, level, fmt, vl, line, line_size, print_prefix))
MARROWVANE_FORWARD(g_avcodec, int, av_new_packet, (AVPacket* pkt, int size), (pkt, size))
MARROWVANE_FORWARD(g_avutil, int, av_opt_set, (void *obj, const char *name, const char *val, int search_flags), (obj, name, val, search_flags))
MARROWVANE_FORWARD(g_avutil, int, av_opt_set_int, (void *obj, const char *name, int64_t val, int search_flags), (obj, name, val, search_flags))
MARROWVANE_FORWARD(g_avcodec, AVPacket *, av_packet_alloc, (void), ())
MARROWVANE_FORWARD(g_avcodec, void, av_packet_free, (AVPacket **pkt), (pkt))
MARROWVANE_FORWARD(g_avcodec, void, av_packet_unref, (AVPacket *pkt), (pkt))
MARROWVANE_FORWARD(g_avutil, int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
MARROWVANE_FORWARD(g_avcodec, AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec))
MARROWVANE_FORWARD(g_avcodec, int, avcodec_default_get_buffer2, (AVCodecContext *s, AVFrame *frame, int flags), (s, frame, flags))
MARROWVANE_FORWARD(g_avcodec, void, avcodec_flush_buffers, (AVCodecContext *avctx), (avctx))
MARROWVANE_FORWARD(g_avcodec, const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id))
MARROWVANE_FORWARD(g_avcodec, const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name))
MARROWVANE_FORWARD(g_avcodec, void, avcodec_free_context, (AVCodecContext **avctx), (avctx))
MARROWVANE_FORWARD(g_avcodec, int, avcodec_open2, (AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options), (avctx, codec, options))
MARROWVANE_FORWARD(g_avcodec, int, avcodec_receive_frame, (AVCodecContext *avctx, AVFrame *frame), (avctx, frame))
MARROWVANE_FORWARD(g_avcodec, int, avcodec_receive_packet, (AVCodecContext *avctx, AVPacket *avpkt), (avctx, avpkt))
MARROWVANE_FORWARD(g_avcodec, int, avcodec_send_frame, (AVCodecContext *avctx, const AVFrame *frame), (avctx, frame))
MARROWVANE_FORWARD(g_avcodec, int, avcodec_send_packet, (AVCodecContext *avctx, const AVPacket *avpkt), (avctx, avpkt))
MARROWVANE_FORWARD(g_swscale, void, sws_freeContext, (struct SwsContext *swsContext), (swsContext))
MARROWVANE_FORWARD(g_swscale, struct SwsContext *, sws_getCachedContext, (struct SwsContext *context, int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
MARROWVANE_FORWARD(g_swscale, const int*, sws_getCoefficients, (int colorspace), (colorspace))
MARROWVANE_FORWARD(g_swscale, struct SwsContext *, sws_getContext, (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
MARROWVANE_FORWARD(g_swscale, int, sws_scale, (struct SwsContext *c, const uint8_t *const srcSlice[], const int srcStride[], int srcSliceY, int srcSliceH, uint8_t *const dst[], const int dstStride[]), (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
MARROWVANE_FORWARD(g_swscale, int, sws_setColorspaceDetails, (struct SwsContext *c, const int inv_table[4], int srcRange, const int table[4], int dstRange, int brightness, int contrast, int saturation), (c, inv_table, srcRange, table, dstRange, brightness, contrast, saturation))
MARROWVANE_FORWARD(g_avutil, void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback))
