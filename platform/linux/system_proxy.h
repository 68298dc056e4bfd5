// Pointing the desktop's system proxy (GSettings org.gnome.system.proxy, read by GNOME and by
// every program that asks GIO or libproxy) at the local SOCKS proxy on 127.0.0.1, and putting
// it back. Where the schema is not installed the failure is "not on this operating system".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace marrowvane_platform::linux_::system_proxy {

// Sets the SOCKS host "127.0.0.1", the port and the mode "manual". A failure part-way puts
// back what was already changed before it returns.
marrowvane_core::Status set(uint16_t port);
// Switches the proxy off ("none") only when it is exactly ours: manual, 127.0.0.1, this port.
marrowvane_core::Status clear(uint16_t port);
// Whether the proxy is exactly ours. Never fails: what cannot be read is logged and false.
bool is_set(uint16_t port);

namespace testing {
// Reads and writes this keyfile instead of the desktop's settings store (empty: the store).
void use_keyfile(const std::filesystem::path& keyfile);
// Writes of this key ("host", "port" or "mode") fail as a locked key's would; "" for none.
void refuse_key(const std::string& key);
// Looks for this schema instead of the desktop's, to stand for a system without it.
void use_schema(const std::string& schema_id);
}  // namespace testing

}  // namespace marrowvane_platform::linux_::system_proxy
