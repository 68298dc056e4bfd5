// The cable link: one byte pipe to a phone (or any far end speaking the same link) turned into
// datagrams of the peer-to-peer endpoint. Each end first says who it is with a 38-byte hello
// ("MVCB", version 4, its Ed25519 public key); afterwards every frame (a 2-byte big-endian length
// and the body) carries one datagram, unchanged.
//
// One task per cable (`pump_cable`) runs the link on the core's asynchronous runtime. Once the
// far end said hello, the cable is registered in `Cables` and carries that peer's datagrams; the
// task unregisters it when the link ends. The hello only routes datagrams: the QUIC handshake
// over the cable still proves who is at the far end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/async/task.h"
#include "core/cable/cables.h"
#include "core/cable/stream.h"
#include "core/error.h"

namespace marrowvane_core::cable {

inline constexpr uint16_t kLinkVersion = 4;
inline constexpr size_t kHelloBytes = 38;
inline constexpr size_t kMaxFrame = 65535;

struct Hello {
  uint16_t version = kLinkVersion;
  Key id{};

  // Fails "a hello is 38 bytes" or "not a Marrowvane cable" (invalid data); the version and id
  // are not judged here.
  static Result<Hello> decode(std::span<const uint8_t> bytes);
  Frame encode() const;
  bool operator==(const Hello&) const = default;
};

// One frame; nothing at a clean end of the stream before a frame began. An end inside a frame
// fails (unexpected end of file).
async::Task<Result<std::optional<Frame>>> read_frame(ByteStream& stream);
// Writes one frame whole; a body over 65,535 bytes fails "a frame is at most 65535 bytes"
// (invalid input) and writes nothing; a stream that takes no bytes fails (write zero).
async::Task<Status> write_frame(ByteStream& stream, std::span<const uint8_t> body);

// Runs the link on the stream until it ends: a clean end, or the failure that ended it.
async::Task<Status> run_cable_session(Cables cables, ByteStream& stream, uint32_t number,
                                      async::Receiver<Frame> outgoing_rx, async::Sender<Frame> outgoing_tx);

// The task of one cable: runs the session, logs how it ended, unregisters the cable.
async::Task<void> pump_cable(Cables cables, std::unique_ptr<ByteStream> stream, uint32_t number);

}  // namespace marrowvane_core::cable
