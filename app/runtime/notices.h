// The runtime's own notifications, and whether anything shared is in use here.
#pragma once

#include <string>

namespace marrowvane::runtime {

struct SharedState;

// Shows a notification of a computer coming or going, or of files arriving, unless the user
// turned such notices off or a window of this program was in front in the last 40 seconds.
void toast(SharedState& s, const std::string& key, const std::string& body);
// Whether anything the program shares is in use now: the pointer crossing, a screen watched,
// shown or extended, routed traffic, a clipboard or file moving, the curtain up.
bool sharing_in_use(SharedState& s);

}  // namespace marrowvane::runtime
