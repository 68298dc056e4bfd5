/*
 * Out-of-line defaulted special members of NetEvent; each copies, moves or destroys the held
 * variant alternative.
 */
#include "net/events.h"

namespace marrowvane_net {

NetEvent::NetEvent(const NetEvent&) = default;
NetEvent::NetEvent(NetEvent&&) noexcept = default;
NetEvent& NetEvent::operator=(const NetEvent&) = default;
NetEvent& NetEvent::operator=(NetEvent&&) noexcept = default;
NetEvent::~NetEvent() = default;

}  // namespace marrowvane_net
