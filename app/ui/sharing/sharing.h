// The sections that share this computer's connection and ports: "Internet connection" and
// "Port forwards". Both change settings one key at a time; the route goes as RouteInternet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/settings/sections.h"

namespace marrowvane::ui::sharing {

// "999 B", "1.5 KB", "12 KB", … up to TB.
std::string byte_count(uint64_t n);
// "s" after a count other than one.
std::string plural(uint64_t n);

// A computer offered as a route or a forward's way through.
struct Source {
  std::string id, name;
  bool connected = false;
};
// Connected first, then by name ignoring ASCII case.
void sort_sources(std::vector<Source>& sources);
// Computers sharing their connection, plus the chosen one; never this computer.
std::vector<Source> internet_sources(const ipc::View& view, const marrowvane_core::config::Config& config);
// Paired computers a forward can go through: not this computer, not phones.
std::vector<Source> forward_peers(const ipc::View& view, const marrowvane_core::config::Config& config);

enum class RouteState : uint8_t { Failed, NotConnected, StoppedSharing, Through };
RouteState peer_state(const ipc::Routing& routing, const ipc::View& view);

// What the "Open a port" field holds: 1 to 65535, or none.
std::optional<uint16_t> open_port_number(std::string_view text);

// The forward the "Add port forward" form describes: its empty "To" fields stand for what they
// show in grey; a "Listen on port" left empty is 0, which the settings refuse.
marrowvane_core::config::Forward drafted(const settings::ForwardDraft& draft);

// Records the drop-down entry drawn last under its text, so it can be found and clicked.
void record_entry(std::string_view text);

void internet_section(settings::Section& s);
void port_forwards(settings::Section& s);

}  // namespace marrowvane::ui::sharing
