/*
 * Checks whether the properties BlueZ reports for a nearby device advertise the beacon service:
 * names_service takes the device's UUIDs entry and compares each string with same_uuid, ignoring
 * letter case.
 */
#include "platform/linux/bluez_properties.h"

#include <glib.h>

#include <algorithm>

#include "platform/linux/bluez_nearby.h"

namespace marrowvane_platform::linux_::bluez {

bool same_uuid(std::string_view a, std::string_view b) {
  // Both lengths are checked first, so std::equal never reads past b; any other length, such as 32
  // hex digits without dashes, never matches.
  return a.size() == 36 && b.size() == 36 &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

bool names_service(GVariant* props) {
  if (!g_variant_is_of_type(props, G_VARIANT_TYPE_VARDICT)) return false;
  GVariant* uuids = g_variant_lookup_value(props, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY);
  if (!uuids) return false;
  gsize n = 0;
  // The strings are borrowed from the variant; only the array itself is freed.
  const gchar** list = g_variant_get_strv(uuids, &n);
  bool found = false;
  for (gsize i = 0; i < n && !found; ++i) found = same_uuid(list[i], kServiceUuid);
  g_free(list);
  g_variant_unref(uuids);
  return found;
}

}  // namespace marrowvane_platform::linux_::bluez
