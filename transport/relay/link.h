// The client's side of one relay connection, blocking: the HTTP upgrade, the key proof, then
// frames both ways. One thread may read while another sends; `shut` from any thread ends both.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transport/relay/frames.h"
#include "transport/relay/stream.h"

namespace marrowvane_transport::relay {

struct LinkOptions {
  // Certificate authorities trusted beside the system's (a test's own).
  std::vector<std::string> extra_ca_files;
  std::chrono::milliseconds timeout{10'000};
};

// Sends the upgrade request for `path` and reads the answer; gives the bytes that came after
// the answer's head (the start of the frames).
marrowvane_core::Result<std::vector<uint8_t>> request_upgrade(ByteStream& stream, std::string_view host,
                                                              std::string_view path);

// The proof of a secret key (32-byte seed or 64-byte secret key) for one challenge.
marrowvane_core::Result<ProofFrame> prove(std::span<const uint8_t> secret_key, const Challenge& challenge,
                                          std::span<const uint8_t> exporter);

class RelayLink {
 public:
  // Connects, upgrades and proves the key; fails when the relay refuses or says nothing in time.
  static marrowvane_core::Result<std::unique_ptr<RelayLink>> open(std::string_view url,
                                                                  std::span<const uint8_t> secret_key,
                                                                  const LinkOptions& options = {});
  // The same over a stream already connected (its read time-out set), asking `host` for `path`.
  static marrowvane_core::Result<std::unique_ptr<RelayLink>> over(std::unique_ptr<ByteStream> stream,
                                                                  std::string_view host, std::string_view path,
                                                                  std::span<const uint8_t> secret_key);
  const WelcomeFrame& welcome() const { return welcome_; }
  [[nodiscard]] marrowvane_core::Status send(const Frame& frame);
  [[nodiscard]] marrowvane_core::Status send_packet(const Key& to, std::span<const uint8_t> packet);
  // The next frame from the relay; none once it ended the connection.
  marrowvane_core::Result<std::optional<Frame>> read();
  // Whether `read` has a frame (or a failure) without waiting for the relay.
  bool frame_ready() const { return reader_.ready(); }
  void shut() { stream_->shut(); }
  // Bounds each later read; a read that outlasts it fails with ErrorKind::TimedOut and leaves
  // the link usable.
  void set_read_timeout(std::chrono::milliseconds timeout) { stream_->set_read_timeout(timeout); }
  // The stream under the frames, for a writer that sends pre-encoded frames (see outbox.h).
  ByteStream& stream() { return *stream_; }

 private:
  RelayLink(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  [[nodiscard]] marrowvane_core::Status write(std::span<const uint8_t> bytes);

  std::unique_ptr<ByteStream> stream_;
  FrameReader reader_;
  WelcomeFrame welcome_;
  std::mutex write_mutex_;  // senders take turns; the reader never takes it
  std::vector<uint8_t> scratch_;
};

}  // namespace marrowvane_transport::relay
