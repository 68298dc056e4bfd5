// Random bytes into the readers of what a peer opens a stream with: frame lengths, stream
// headers, bulk and video heads, tunnel requests and replies, link-test requests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/probe.h"
#include "core/protocol/tunnel.h"
#include "net/framing.h"
#include "net/streams.h"

using namespace marrowvane_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (size >= 4) {
    auto length = net::decode_frame_length(std::span<const uint8_t, 4>(data, 4), net::MAX_FRAME);
    if (length && *length > net::MAX_FRAME) __builtin_trap();
  }
  if (auto kind = net::read_stream_header(bytes); kind && !net::is_header_shaped(bytes)) __builtin_trap();
  if (size >= net::kBulkHead) {
    auto blob = net::blob_of(std::span<const uint8_t, net::kBulkHead>(data, net::kBulkHead), {});
    auto head = net::bulk_head(blob);
    if (!std::equal(head.begin(), head.end(), data)) __builtin_trap();
  }
  if (size >= net::kVideoHead) {
    auto frame = net::video_frame_of(std::span<const uint8_t, net::kVideoHead>(data, net::kVideoHead));
    auto head = net::video_head(frame);
    if (!std::equal(head.begin(), head.begin() + 16, data)) __builtin_trap();
  }
  (void)protocol::TunnelRequest::decode(bytes);
  (void)protocol::TunnelReply::decode(bytes);
  (void)probe::Probe::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
