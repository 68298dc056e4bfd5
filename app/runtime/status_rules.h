// The status as callers get it (a private copy with the fields other owners keep filled in),
// when two statuses count as equal, and which computers this one may serve as a screen for.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

// A deep copy of the status with `sends_in_flight` counted and the update's state filled in.
ipc::Status status_snapshot(SharedState& s);

// Every field equal, except that paths compare component by component, so a repeated or a
// trailing separator is no change.
bool status_equal(const ipc::Status& a, const ipc::Status& b);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The extending computers reached directly, by name then id, byte by byte.
std::vector<std::string> screen_candidates(const std::map<std::string, mc::device::DeviceInfo, std::less<>>& peers,
                                           const std::set<std::string>& direct);

}  // namespace marrowvane::runtime
