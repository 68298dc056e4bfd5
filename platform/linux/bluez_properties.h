// What BlueZ hands on of a device nearby: its properties carry what the radio advertised, so
// they are outside bytes, read here on their own.
#pragma once

#include <string_view>

typedef struct _GVariant GVariant;

namespace marrowvane_platform::linux_::bluez {

// Two UUIDs in their 36-character text form, letter case ignored.
bool same_uuid(std::string_view a, std::string_view b);
// Whether a device's properties (a{sv}) list the beacon service among their UUIDs; properties
// of any other shape list nothing.
bool names_service(GVariant* props);

}  // namespace marrowvane_platform::linux_::bluez
