// Transport settings of the QUIC endpoint, and the congestion controller chosen by the
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace marrowvane_transport {

enum class Congestion { Cubic, NewReno, Bbr };
std::string_view congestion_name(Congestion c);

// Reads MARROWVANE_CONGESTION: "cubic", "newreno" or "bbr" exactly; anything else gives BBR,
// with a warning when the variable was set to another value.
Congestion congestion_from_env();

struct TransportSettings {
  // Advertised to the peer; the connection closes after this long without a packet.
  std::chrono::milliseconds idle_timeout{15000};
  // A ping after this long without sending keeps an idle connection alive (0: never).
  std::chrono::milliseconds keep_alive{5000};
  // How long a dial or an arrival may take to finish its handshake.
  std::chrono::milliseconds handshake_timeout{10000};
  // The first round-trip estimate; a LAN value keeps the handshake from being paced out.
  std::chrono::milliseconds initial_rtt{20};
  // How many streams the peer may open at once before it is admitted (raisable later).
  uint64_t max_concurrent_bi = 1;
  uint64_t max_concurrent_uni = 0;
  // Receive window per stream and of the whole connection (the latter raisable later).
  uint64_t stream_receive_window = 8 * 1024 * 1024;
  uint64_t receive_window = 256 * 1024;
  // Most bytes queued for sending on one connection before writers wait.
  uint64_t send_window = 32 * 1024 * 1024;
  // Largest datagram frame we accept (0 disables datagrams).
  uint64_t max_datagram_frame_size = 65535;
  Congestion congestion = Congestion::Bbr;
  // Use UDP segmentation offload and receive coalescing where the kernel offers them.
  bool udp_offload = true;
  // Guards of an accepting endpoint against handshake floods. Past retry_threshold handshakes in
  // progress, an arriving connection must first prove its address with a Retry token; at most
  // max_handshakes run at once, max_handshakes_per_source of them from one IP address, and one
  // IP address may start attempts_per_source_per_second new ones (with a burst of as many).
  uint32_t retry_threshold = 16;
  uint32_t max_handshakes = 256;
  uint32_t max_handshakes_per_source = 64;
  uint32_t attempts_per_source_per_second = 400;
};

}  // namespace marrowvane_transport
