// A nearby device's properties as BlueZ hands them on (a{sv} in D-Bus's serialised form), with
// what its radio advertised in them: whether they name the beacon service. Whatever the bytes,
// nothing crashes, and the answer is the same for the properties' normal form, which is how the
// bus delivers them.
#include <glib.h>

#include <cstdint>
#include <cstdlib>

#include "platform/linux/bluez_properties.h"

namespace bluez = marrowvane_platform::linux_::bluez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65'536) return 0;
  // A copy that outlives the value: untrusted data is checked as it is read, never trusted.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* props = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE));
  const bool named = bluez::names_service(props);
  GVariant* normal = g_variant_get_normal_form(props);
  if (bluez::names_service(normal) != named) std::abort();
  g_variant_unref(normal);
  g_variant_unref(props);
  g_bytes_unref(bytes);
  // Another shape entirely is never taken for properties.
  GVariant* text = g_variant_ref_sink(g_variant_new_string("UUIDs"));
  if (bluez::names_service(text)) std::abort();
  g_variant_unref(text);
  return 0;
}
