/*
 * Opens an authenticated relay link. open parses the URL and connects a stream, using TLS when the
 * URL calls for it. over sends the HTTP upgrade and then runs the challenge, proof and welcome
 * exchange before handing the link back. read pulls bytes into the FrameReader until it yields a
 * frame. send and send_packet encode into one shared scratch buffer and write it under
 * write_mutex_, so concurrent frames never interleave.
 */
#include "transport/relay/link.h"

#include <sodium.h>

#include <fmt/format.h>

#include "transport/relay/http_head.h"
#include "transport/relay/url.h"

namespace marrowvane_transport::relay {

using marrowvane_core::Error;
using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;
using marrowvane_core::Status;

// The result holds any bytes read past the head; they may already contain the server's challenge
// frame.
Result<std::vector<uint8_t>> request_upgrade(ByteStream& stream, std::string_view host, std::string_view path) {
  auto request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\nUser-Agent: Marrowvane\r\n\r\n", path,
      host, kUpgradeToken);
  if (auto s = stream.write_all(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())); !s)
    return fail(s.error());
  std::string got;
  std::array<uint8_t, 2048> chunk;
  for (;;) {
    auto head = read_response_head(got);
    if (!head) return fail(head.error().context("the relay's answer is not HTTP"));
    if (*head) {
      // Only a 101 whose Upgrade field lists the relay token counts as switched.
      if ((*head)->second != "101" || !(*head)->lists("upgrade", kUpgradeToken))
        return failf("the relay answered {} {}", (*head)->second, (*head)->third);
      return std::vector<uint8_t>(got.begin() + static_cast<std::ptrdiff_t>((*head)->size), got.end());
    }
    auto n = stream.read_some(chunk);
    if (!n) return fail(n.error().context("the relay did not answer"));
    if (*n == 0) return fail("the relay closed the connection before answering");
    got.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// A 64-byte key is libsodium's seed followed by the public key, so its first 32 bytes are the seed
// either way.
Result<ProofFrame> prove(std::span<const uint8_t> secret_key, const Challenge& challenge,
                         std::span<const uint8_t> exporter) {
  if (secret_key.size() != 32 && secret_key.size() != 64)
    return failf("an Ed25519 secret key has 32 or 64 bytes, not {}", secret_key.size());
  if (sodium_init() < 0) return fail("libsodium did not start");
  ProofFrame proof;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(proof.key.data(), sk, secret_key.data());
  auto message = proof_message(challenge, exporter);
  crypto_sign_detached(proof.signature.data(), nullptr, message.data(), message.size(), sk);
  // The expanded secret key is wiped off the stack before returning.
  sodium_memzero(sk, sizeof sk);
  return proof;
}

Result<std::unique_ptr<RelayLink>> RelayLink::open(std::string_view url_text, std::span<const uint8_t> secret_key,
                                                   const LinkOptions& options) {
  auto url = read_relay_url(url_text);
  if (!url) return fail(url.error().context(fmt::format("cannot use the relay {}", url_text)));
  ConnectOptions co;
  co.tls = url->tls;
  co.extra_ca_files = options.extra_ca_files;
  co.timeout = options.timeout;
  auto stream = connect_stream(url->host, url->port, co);
  if (!stream) return fail(stream.error());
  (*stream)->set_read_timeout(options.timeout);
  // An IPv6 literal is bracketed for the Host field: host 2001:db8::1 with port 443 gives
  // [2001:db8::1]:443.
  auto host = url->host.find(':') == std::string::npos ? url->host : "[" + url->host + "]";
  return over(std::move(*stream), fmt::format("{}:{}", host, url->port), url->path, secret_key);
}

Result<std::unique_ptr<RelayLink>> RelayLink::over(std::unique_ptr<ByteStream> stream, std::string_view host,
                                                   std::string_view path, std::span<const uint8_t> secret_key) {
  std::unique_ptr<RelayLink> link(new RelayLink(std::move(stream)));
  auto after = request_upgrade(*link->stream_, host, path);
  if (!after) return fail(after.error());
  // Bytes that arrived with the upgrade answer are fed first, so a challenge sent in the same read
  // is not lost.
  link->reader_.feed(*after);
  auto first = link->read();
  if (!first) return fail(first.error());
  if (!*first || !std::holds_alternative<ChallengeFrame>(**first)) return fail("the relay sent no challenge");
  // Over TLS the signature covers the session's exporter value, so the proof cannot be replayed on
  // another connection.
  auto proof = prove(secret_key, std::get<ChallengeFrame>(**first).challenge, link->stream_->exporter());
  if (!proof) return fail(proof.error());
  if (auto s = link->send(*proof); !s) return fail(s.error());
  auto answer = link->read();
  if (!answer) return fail(answer.error());
  // End of stream and any frame other than a welcome both count as refusal.
  if (!*answer || !std::holds_alternative<WelcomeFrame>(**answer)) return fail("the relay refused this computer's key");
  link->welcome_ = std::get<WelcomeFrame>(**answer);
  // The handshake timeout is replaced once the link is up; serve sets its own afterwards.
  link->stream_->set_read_timeout(std::chrono::milliseconds(0));
  return link;
}

Status RelayLink::write(std::span<const uint8_t> bytes) { return stream_->write_all(bytes); }

Status RelayLink::send(const Frame& frame) {
  std::lock_guard g(write_mutex_);
  scratch_.clear();
  encode(frame, scratch_);
  return write(scratch_);
}

Status RelayLink::send_packet(const Key& to, std::span<const uint8_t> packet) {
  std::lock_guard g(write_mutex_);
  scratch_.clear();
  encode_send(to, packet, scratch_);
  return write(scratch_);
}

// An empty result means the stream ended cleanly. A reader failure is returned as is and leaves
// the link unusable.
Result<std::optional<Frame>> RelayLink::read() {
  std::array<uint8_t, 16 * 1024> chunk;
  for (;;) {
    auto frame = reader_.next();
    if (!frame) return fail(frame.error());
    if (*frame) return frame;
    auto n = stream_->read_some(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) return std::optional<Frame>();
    reader_.feed(std::span(chunk).first(*n));
  }
}

}  // namespace marrowvane_transport::relay
