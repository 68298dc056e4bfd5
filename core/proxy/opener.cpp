/*
 * Builds the sentence that describes a Refusal: a fixed sentence for NotConnected, a Refused's own
 * reason or, when that is empty, a sentence naming its failure kind, and otherwise the Unreachable
 * text after a fixed lead-in.
 */
#include "core/proxy/opener.h"

#include <fmt/format.h>

namespace marrowvane_core::proxy {

namespace {
// The variant names shown in texts (the JSON names are the protocol's own).
std::string_view shown_name(protocol::TunnelFailure f) {
  using protocol::TunnelFailure;
  switch (f) {
    case TunnelFailure::NotAllowed: return "NotAllowed";
    case TunnelFailure::Unresolved: return "Unresolved";
    case TunnelFailure::Refused: return "Refused";
    case TunnelFailure::Timeout: return "Timeout";
    case TunnelFailure::Other: return "Other";
  }
  // Reached only for a value outside the listed cases.
  return "Other";
}
}  // namespace

std::string Refusal::describe() const {
  if (std::holds_alternative<NotConnected>(why)) return "The computer this traffic goes through is not connected.";
  if (auto* r = std::get_if<Refused>(&why))
    return r->reason.empty() ? fmt::format("Refused by the other computer ({}).", shown_name(r->failure)) : r->reason;
  return fmt::format("The other computer could not be reached: {}", std::get<Unreachable>(why).text);
}

}  // namespace marrowvane_core::proxy
