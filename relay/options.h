// The relay program's command line.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "relay/server.h"

namespace marrowvane_relay {

struct CommandLine {
  ServerOptions server;
  bool help = false;
};

marrowvane_core::Result<CommandLine> read_command_line(const std::vector<std::string>& args);
std::string usage();

}  // namespace marrowvane_relay
