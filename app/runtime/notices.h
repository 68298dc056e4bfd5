// The runtime's own notifications with their texts, and whether anything shared is in use here.
#pragma once

#include <string>
#include <vector>

namespace marrowvane::runtime {

struct SharedState;

// Shows a notification of a computer coming or going, or of files arriving, unless the user
// turned such notices off or a window of this program was in front in the last 40 seconds.
void toast(SharedState& s, const std::string& key, const std::string& body);
// Whether anything the program shares is in use now: the pointer crossing, a screen watched,
// shown or extended, routed traffic, a clipboard or file moving, the curtain up.
bool sharing_in_use(SharedState& s);

struct CameOnline {
  std::string name;
};
struct WentOffline {
  std::vector<std::string> names;
};

// "{} is online".
std::string presence_notice(const CameOnline& came);
// Nothing for no name; "{} went offline", "{} and {} went offline", or "{} and {} others went
// offline" with the first name and the count of the others.
std::string presence_notice(const WentOffline& went);

}  // namespace marrowvane::runtime
