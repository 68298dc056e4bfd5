// An accessory's bulk IN and OUT endpoints as one byte stream for the cable link. Reads keep 64
// one-packet transfers in flight so the phone can run ahead of the reader; a write goes out at
// once as one transfer of up to 16 KiB (a zero-length packet after a whole number of packets,
// so the phone sees where it ends), and the next write waits for it. No time-outs: a silent
// phone costs only its pending transfers.
#pragma once

#include <memory>

#include "core/cable/stream.h"
#include "platform/usb/usb_host.h"

namespace marrowvane_platform::usb {

inline constexpr size_t kReadsInFlight = 64;
inline constexpr size_t kWriteSize = 16384;

// Both endpoints must have a packet size above 0. Keeps `device` open while the pipe lives.
std::unique_ptr<marrowvane_core::cable::ByteStream> usb_pipe(std::shared_ptr<UsbDevice> device,
                                                            std::shared_ptr<BulkEndpoint> in,
                                                            std::shared_ptr<BulkEndpoint> out);

}  // namespace marrowvane_platform::usb
