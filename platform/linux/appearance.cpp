/*
 * Asks the desktop portal's Settings.Read over the session bus for the
 * "org.freedesktop.appearance" "color-scheme" key and maps the number it returns to light or dark.
 * A missing bus, a failed call or a value of the wrong type each give no answer rather than an
 * error.
 */
#include "platform/linux/appearance.h"

#include <gio/gio.h>

#include "platform/linux/dbus.h"

namespace marrowvane_platform::linux_ {

std::optional<bool> light_from_color_scheme(uint32_t value) {
  if (value == 1) return false;
  if (value == 2) return true;
  return std::nullopt;
}

std::optional<bool> system_prefers_light() {
  auto bus = dbus::Connection::open(dbus::Bus::Session);
  if (!bus) return std::nullopt;
  auto reply = dbus::call(*bus, {.destination = "org.freedesktop.portal.Desktop",
                                 .path = "/org/freedesktop/portal/desktop",
                                 .interface = "org.freedesktop.portal.Settings",
                                 .method = "Read",
                                 .args = g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                 .reply_type = "(v)",
                                 .timeout_ms = 500});
  if (!reply) return std::nullopt;
  GVariant* outer = nullptr;
  g_variant_get(reply->get(), "(v)", &outer);
  // The portal wraps the value once more in a variant; older ones do not.
  GVariant* value = outer;
  // Peels every layer of variant, dropping each outer one once its child is taken, so `value`
  // always holds the only reference left: a reply (v) holding <<uint32 2>> ends at uint32 2, which
  // reads as light.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> light;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) light = light_from_color_scheme(g_variant_get_uint32(value));
  if (value) g_variant_unref(value);
  return light;
}

}  // namespace marrowvane_platform::linux_
