// The texts of the notices that a computer came or went.
#pragma once

#include <string>
#include <vector>

namespace marrowvane::ui {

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

}  // namespace marrowvane::ui
