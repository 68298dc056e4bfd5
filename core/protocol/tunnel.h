// The opening requests of tunnel and link-test streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

// The target a peer is asked to connect to for a tunnel.
struct TunnelRequest {
  std::string host;
  uint16_t port = 0;

  std::string encode() const;
  static Result<TunnelRequest> decode(std::span<const uint8_t> bytes);
  static Result<TunnelRequest> decode(std::string_view text);
  // None when the target can be asked for, else a sentence for the user.
  std::optional<std::string> problem() const;
  // Whether the host is "localhost" (any case, one optional final dot): the server itself.
  bool is_for_receiver() const;
  bool operator==(const TunnelRequest&) const = default;
};

// What kind of failure a refused tunnel was. Names a later version adds read as Other.
enum class TunnelFailure : uint8_t { NotAllowed, Unresolved, Refused, Timeout, Other };

std::string_view name(TunnelFailure f);

struct TunnelReply {
  bool ok = false;
  // Why the tunnel did not open; empty when it did.
  std::string reason;
  TunnelFailure failure = TunnelFailure::Other;

  std::string encode() const;
  static Result<TunnelReply> decode(std::span<const uint8_t> bytes);
  static Result<TunnelReply> decode(std::string_view text);
  bool operator==(const TunnelReply&) const = default;
};

// The test a link-test stream asks for, named by the request's "part".
enum class ProbePart : uint8_t { Echo, Download, Upload };

std::string_view name(ProbePart p);
// Exactly "echo", "download" or "upload"; any other text fails as an unknown variant.
Status read_probe_part(const json::Value& v, ProbePart& out);

Status read_json(const json::Value& v, TunnelRequest& out);
void write_json(json::Writer& w, const TunnelRequest& r);
Status read_json(const json::Value& v, TunnelFailure& out);
void write_json(json::Writer& w, TunnelFailure f);
Status read_json(const json::Value& v, TunnelReply& out);
void write_json(json::Writer& w, const TunnelReply& r);

}  // namespace marrowvane_core::protocol
