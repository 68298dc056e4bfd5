// What the network reports to the runtime, on one unbounded channel, and the payloads of the
// bulk and video channels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/sync.h"
#include "core/config/records.h"
#include "core/device.h"
#include "core/discovery.h"
#include "core/history.h"
#include "core/protocol/message.h"
#include "core/rows.h"

#include "net/namespace.h"

namespace marrowvane_net {

// One chunk of a file or clipboard transfer.
using Blob = protocol::Blob;

// One compressed picture of a shared screen.
struct VideoFrame {
  uint32_t monitor = 0;
  uint64_t number = 0;
  uint32_t at_ms = 0;
  bool key = false;
  std::shared_ptr<const std::vector<uint8_t>> data;
};

// A stream reader's flow-control permits, given back when the last holder lets go.
using Permit = async::Permit;

struct NetEvent {
  struct Listening {
    std::string id;
    uint16_t port = 0;
  };
  struct NetworkFailed {
    std::string error;
  };
  struct RelayStatus {
    std::optional<std::string> relay;
    bool connected = false;
  };
  struct Sighted {
    discovery::Discovered discovered;
  };
  struct Connected {
    device::DeviceInfo device;
    std::optional<std::string> legacy_id;
    rows::Link link;
  };
  struct Disconnected {
    std::string id;
    std::string reason;
    history::Ending ended_as = history::Ending::TheyClosed;
  };
  struct PathChanged {
    std::string id;
    rows::Link link;
  };
  struct AuthFailed {
    std::string id;
    std::string name;
    std::string text;
    bool recheck = false;
    // This computer turned the peer away (false: the peer turned this one away).
    bool by_us = false;
  };
  struct QuestionAsked {
    std::string id;
    std::string label;
    std::string platform;
    std::optional<std::string> vouched_by;
  };
  struct QuestionWithdrawn {
    std::string id;
  };
  struct Paired {
    std::string id;
    config::Paired record;
    // The computer was not paired before; otherwise its record changed.
    bool new_pairing = false;
  };
  struct Unpaired {
    std::string id;
  };
  struct BlockedChanged {
    std::string id;
  };
  struct ForgottenChanged {
    std::string id;
  };
  struct MismatchChanged {
    std::string id;
  };
  struct Message {
    std::string from;
    protocol::Message message;
  };
  struct Blob {
    std::string from;
    marrowvane_net::Blob blob;
    Permit permit;
  };
  struct VideoFrame {
    std::string from;
    marrowvane_net::VideoFrame frame;
    Permit permit;
  };
  struct TunnelsChanged {
    std::string id;
    bool open = false;
  };
  // This computer let a peer in that asked to pair, and waits for the person there to confirm
  // the words too (`waiting`), or no longer waits: they confirmed, declined, or the wait ended.
  struct ConfirmationWait {
    std::string id;
    bool waiting = false;
    // The name the peer gave with its question, so the wait can name it before its
    // announcement is heard.
    std::string name;
  };
  // The session was asked to prove its link (after a wake or a change of this computer's
  // network) and waits for the peer's answer (`in_doubt`), or has it. Its path stays as it was
  // meanwhile, so that streams carry on; only what the person sees says the link is in doubt.
  struct LinkInDoubt {
    std::string id;
    bool in_doubt = false;
  };

  using Variant = std::variant<Listening, NetworkFailed, RelayStatus, Sighted, Connected, Disconnected, PathChanged,
                               AuthFailed, QuestionAsked, QuestionWithdrawn, Paired, Unpaired, BlockedChanged,
                               ForgottenChanged, MismatchChanged, Message, Blob, VideoFrame, TunnelsChanged,
                               ConfirmationWait, LinkInDoubt>;
  static constexpr size_t kVariantCount = 21;
  static_assert(std::variant_size_v<Variant> == kVariantCount);

  Variant value;

  // From an alternative, named by its type (no overload resolution across all of them).
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, NetEvent>)
  NetEvent(T&& v) : value(std::in_place_type<std::decay_t<T>>, std::forward<T>(v)) {}
  // Copying, moving and destroying visit every alternative: they are compiled once, in
  // net/events.cpp, rather than in every file that passes one along.
  NetEvent(const NetEvent&);
  NetEvent(NetEvent&&) noexcept;
  NetEvent& operator=(const NetEvent&);
  NetEvent& operator=(NetEvent&&) noexcept;
  ~NetEvent();
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  size_t index() const { return value.index(); }
};

}  // namespace marrowvane_net
