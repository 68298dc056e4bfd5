// GLib, GObject and GIO, opened by the first call into them: the desktop services they carry
// (D-Bus, settings) are reached only by some runs, and a core without a desktop never reaches
// them at all. Loaded at start, they and the nine libraries they bring cost every run their
// loading, their constructors and about 2 MiB of memory.
// Its header is for settings back ends, which this file only names.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gio/gunixfdlist.h>

#include <cstdarg>

#include "core/shared_library.h"

namespace {

// GIO's own dependencies bring GLib and GObject: every name below is found through it.
marrowvane_core::SharedLibrary gio_library("libgio-2.0.so.0", "the desktop services library GIO");

}  // namespace

// Each forwarder gives the library, the return type, the function's name, its parameter list and
// the arguments it hands on. The signatures follow the declarations in the GLib headers included
// above, which already declare every one of these names, so callers elsewhere include those
// headers and call the functions as usual. All of them are looked up in gio_library, which brings
// GLib and GObject with it, so GLib and GObject names such as g_free or g_object_unref are listed
// here alongside GIO's own.
MARROWVANE_FORWARD(gio_library, gchar, g_ascii_tolower, (gchar c), (c))
MARROWVANE_FORWARD(gio_library, GDBusConnection *, g_bus_get_sync, (GBusType bus_type, GCancellable * cancellable, GError ** error), (bus_type, cancellable, error))
MARROWVANE_FORWARD(gio_library, void, g_bus_unwatch_name, (guint watcher_id), (watcher_id))
MARROWVANE_FORWARD(gio_library, guint, g_bus_watch_name_on_connection, (GDBusConnection * connection, const gchar * name, GBusNameWatcherFlags flags, GBusNameAppearedCallback name_appeared_handler, GBusNameVanishedCallback name_vanished_handler, gpointer user_data, GDestroyNotify user_data_free_func), (connection, name, flags, name_appeared_handler, name_vanished_handler, user_data, user_data_free_func))
MARROWVANE_FORWARD(gio_library, void, g_cancellable_cancel, (GCancellable * cancellable), (cancellable))
MARROWVANE_FORWARD(gio_library, GCancellable *, g_cancellable_new, (), ())
MARROWVANE_FORWARD(gio_library, gchar *, g_dbus_address_get_for_bus_sync, (GBusType bus_type, GCancellable * cancellable, GError ** error), (bus_type, cancellable, error))
MARROWVANE_FORWARD(gio_library, void, g_dbus_connection_call, (GDBusConnection * connection, const gchar * bus_name, const gchar * object_path, const gchar * interface_name, const gchar * method_name, GVariant * parameters, const GVariantType * reply_type, GDBusCallFlags flags, gint timeout_msec, GCancellable * cancellable, GAsyncReadyCallback callback, gpointer user_data), (connection, bus_name, object_path, interface_name, method_name, parameters, reply_type, flags, timeout_msec, cancellable, callback, user_data))
MARROWVANE_FORWARD(gio_library, GVariant *, g_dbus_connection_call_finish, (GDBusConnection * connection, GAsyncResult * res, GError ** error), (connection, res, error))
MARROWVANE_FORWARD(gio_library, GVariant *, g_dbus_connection_call_sync, (GDBusConnection * connection, const gchar * bus_name, const gchar * object_path, const gchar * interface_name, const gchar * method_name, GVariant * parameters, const GVariantType * reply_type, GDBusCallFlags flags, gint timeout_msec, GCancellable * cancellable, GError ** error), (connection, bus_name, object_path, interface_name, method_name, parameters, reply_type, flags, timeout_msec, cancellable, error))
MARROWVANE_FORWARD(gio_library, GVariant *, g_dbus_connection_call_with_unix_fd_list_sync, (GDBusConnection * connection, const gchar * bus_name, const gchar * object_path, const gchar * interface_name, const gchar * method_name, GVariant * parameters, const GVariantType * reply_type, GDBusCallFlags flags, gint timeout_msec, GUnixFDList * fd_list, GUnixFDList ** out_fd_list, GCancellable * cancellable, GError ** error), (connection, bus_name, object_path, interface_name, method_name, parameters, reply_type, flags, timeout_msec, fd_list, out_fd_list, cancellable, error))
MARROWVANE_FORWARD(gio_library, gboolean, g_dbus_connection_close_sync, (GDBusConnection * connection, GCancellable * cancellable, GError ** error), (connection, cancellable, error))
MARROWVANE_FORWARD(gio_library, gboolean, g_dbus_connection_emit_signal, (GDBusConnection * connection, const gchar * destination_bus_name, const gchar * object_path, const gchar * interface_name, const gchar * signal_name, GVariant * parameters, GError ** error), (connection, destination_bus_name, object_path, interface_name, signal_name, parameters, error))
MARROWVANE_FORWARD(gio_library, gboolean, g_dbus_connection_flush_sync, (GDBusConnection * connection, GCancellable * cancellable, GError ** error), (connection, cancellable, error))
MARROWVANE_FORWARD(gio_library, GType, g_dbus_connection_get_type, (), ())
MARROWVANE_FORWARD(gio_library, const gchar *, g_dbus_connection_get_unique_name, (GDBusConnection * connection), (connection))
MARROWVANE_FORWARD(gio_library, GDBusConnection *, g_dbus_connection_new_for_address_sync, (const gchar * address, GDBusConnectionFlags flags, GDBusAuthObserver * observer, GCancellable * cancellable, GError ** error), (address, flags, observer, cancellable, error))
MARROWVANE_FORWARD(gio_library, guint, g_dbus_connection_register_object, (GDBusConnection * connection, const gchar * object_path, GDBusInterfaceInfo * interface_info, const GDBusInterfaceVTable * vtable, gpointer user_data, GDestroyNotify user_data_free_func, GError ** error), (connection, object_path, interface_info, vtable, user_data, user_data_free_func, error))
MARROWVANE_FORWARD(gio_library, void, g_dbus_connection_set_exit_on_close, (GDBusConnection * connection, gboolean exit_on_close), (connection, exit_on_close))
MARROWVANE_FORWARD(gio_library, guint, g_dbus_connection_signal_subscribe, (GDBusConnection * connection, const gchar * sender, const gchar * interface_name, const gchar * member, const gchar * object_path, const gchar * arg0, GDBusSignalFlags flags, GDBusSignalCallback callback, gpointer user_data, GDestroyNotify user_data_free_func), (connection, sender, interface_name, member, object_path, arg0, flags, callback, user_data, user_data_free_func))
MARROWVANE_FORWARD(gio_library, void, g_dbus_connection_signal_unsubscribe, (GDBusConnection * connection, guint subscription_id), (connection, subscription_id))
MARROWVANE_FORWARD(gio_library, gboolean, g_dbus_connection_unregister_object, (GDBusConnection * connection, guint registration_id), (connection, registration_id))
MARROWVANE_FORWARD(gio_library, gchar *, g_dbus_error_get_remote_error, (const GError * error), (error))
MARROWVANE_FORWARD(gio_library, gboolean, g_dbus_error_is_remote_error, (const GError * error), (error))
MARROWVANE_FORWARD(gio_library, GQuark, g_dbus_error_quark, (), ())
MARROWVANE_FORWARD(gio_library, gboolean, g_dbus_error_strip_remote_error, (GError * error), (error))
MARROWVANE_FORWARD(gio_library, void, g_dbus_method_invocation_return_dbus_error, (GDBusMethodInvocation * invocation, const gchar * error_name, const gchar * error_message), (invocation, error_name, error_message))
MARROWVANE_FORWARD(gio_library, void, g_dbus_method_invocation_return_value, (GDBusMethodInvocation * invocation, GVariant * parameters), (invocation, parameters))
MARROWVANE_FORWARD(gio_library, GDBusInterfaceInfo *, g_dbus_node_info_lookup_interface, (GDBusNodeInfo * info, const gchar * name), (info, name))
MARROWVANE_FORWARD(gio_library, GDBusNodeInfo *, g_dbus_node_info_new_for_xml, (const gchar * xml_data, GError ** error), (xml_data, error))
MARROWVANE_FORWARD(gio_library, void, g_dbus_node_info_unref, (GDBusNodeInfo * info), (info))
MARROWVANE_FORWARD(gio_library, void, g_error_free, (GError * error), (error))
MARROWVANE_FORWARD(gio_library, gboolean, g_error_matches, (const GError * error, GQuark domain, gint code), (error, domain, code))
MARROWVANE_FORWARD(gio_library, gchar *, g_filename_to_uri, (const gchar * filename, const gchar * hostname, GError ** error), (filename, hostname, error))
MARROWVANE_FORWARD(gio_library, void, g_free, (gpointer mem), (mem))
MARROWVANE_FORWARD(gio_library, gboolean, g_hash_table_insert, (GHashTable * hash_table, gpointer key, gpointer value), (hash_table, key, value))
MARROWVANE_FORWARD(gio_library, GHashTable *, g_hash_table_new, (GHashFunc hash_func, GEqualFunc key_equal_func), (hash_func, key_equal_func))
MARROWVANE_FORWARD(gio_library, void, g_hash_table_unref, (GHashTable * hash_table), (hash_table))
MARROWVANE_FORWARD(gio_library, GQuark, g_io_error_quark, (), ())
MARROWVANE_FORWARD(gio_library, GSettingsBackend *, g_keyfile_settings_backend_new, (const gchar * filename, const gchar * root_path, const gchar * root_group), (filename, root_path, root_group))
MARROWVANE_FORWARD(gio_library, GMainContext *, g_main_context_get_thread_default, (), ())
MARROWVANE_FORWARD(gio_library, void, g_main_context_invoke, (GMainContext * context, GSourceFunc function, gpointer data), (context, function, data))
MARROWVANE_FORWARD(gio_library, gboolean, g_main_context_iteration, (GMainContext * context, gboolean may_block), (context, may_block))
MARROWVANE_FORWARD(gio_library, GMainContext *, g_main_context_new, (), ())
MARROWVANE_FORWARD(gio_library, void, g_main_context_pop_thread_default, (GMainContext * context), (context))
MARROWVANE_FORWARD(gio_library, void, g_main_context_push_thread_default, (GMainContext * context), (context))
MARROWVANE_FORWARD(gio_library, void, g_main_context_unref, (GMainContext * context), (context))
MARROWVANE_FORWARD(gio_library, GMainLoop *, g_main_loop_new, (GMainContext * context, gboolean is_running), (context, is_running))
MARROWVANE_FORWARD(gio_library, void, g_main_loop_quit, (GMainLoop * loop), (loop))
MARROWVANE_FORWARD(gio_library, void, g_main_loop_run, (GMainLoop * loop), (loop))
MARROWVANE_FORWARD(gio_library, void, g_main_loop_unref, (GMainLoop * loop), (loop))
MARROWVANE_FORWARD(gio_library, void, g_object_unref, (gpointer object), (object))
MARROWVANE_FORWARD(gio_library, GSettingsBackend *, g_settings_backend_get_default, (), ())
MARROWVANE_FORWARD(gio_library, GSettings *, g_settings_get_child, (GSettings * settings, const gchar * name), (settings, name))
MARROWVANE_FORWARD(gio_library, gint, g_settings_get_int, (GSettings * settings, const gchar * key), (settings, key))
MARROWVANE_FORWARD(gio_library, gchar *, g_settings_get_string, (GSettings * settings, const gchar * key), (settings, key))
MARROWVANE_FORWARD(gio_library, GVariant *, g_settings_get_value, (GSettings * settings, const gchar * key), (settings, key))
MARROWVANE_FORWARD(gio_library, gchar **, g_settings_list_children, (GSettings * settings), (settings))
MARROWVANE_FORWARD(gio_library, GSettings *, g_settings_new_full, (GSettingsSchema * schema, GSettingsBackend * backend, const gchar * path), (schema, backend, path))
MARROWVANE_FORWARD(gio_library, gboolean, g_settings_schema_has_key, (GSettingsSchema * schema, const gchar * name), (schema, name))
MARROWVANE_FORWARD(gio_library, GSettingsSchemaSource *, g_settings_schema_source_get_default, (), ())
MARROWVANE_FORWARD(gio_library, GSettingsSchema *, g_settings_schema_source_lookup, (GSettingsSchemaSource * source, const gchar * schema_id, gboolean recursive), (source, schema_id, recursive))
MARROWVANE_FORWARD(gio_library, void, g_settings_schema_unref, (GSettingsSchema * schema), (schema))
MARROWVANE_FORWARD(gio_library, gboolean, g_settings_set_string, (GSettings * settings, const gchar * key, const gchar * value), (settings, key, value))
MARROWVANE_FORWARD(gio_library, gboolean, g_settings_set_value, (GSettings * settings, const gchar * key, GVariant * value), (settings, key, value))
MARROWVANE_FORWARD(gio_library, void, g_settings_sync, (), ())
MARROWVANE_FORWARD(gio_library, guint, g_source_attach, (GSource * source, GMainContext * context), (source, context))
MARROWVANE_FORWARD(gio_library, void, g_source_destroy, (GSource * source), (source))
MARROWVANE_FORWARD(gio_library, void, g_source_set_callback, (GSource * source, GSourceFunc func, gpointer data, GDestroyNotify notify), (source, func, data, notify))
MARROWVANE_FORWARD(gio_library, void, g_source_unref, (GSource * source), (source))
MARROWVANE_FORWARD(gio_library, guint, g_str_hash, (gconstpointer v), (v))
MARROWVANE_FORWARD(gio_library, void, g_strfreev, (gchar ** str_array), (str_array))
MARROWVANE_FORWARD(gio_library, GSource *, g_timeout_source_new_seconds, (guint interval), (interval))
MARROWVANE_FORWARD(gio_library, GTypeInstance *, g_type_check_instance_cast, (GTypeInstance * instance, GType iface_type), (instance, iface_type))
MARROWVANE_FORWARD(gio_library, const gchar *, g_type_name, (GType type), (type))
MARROWVANE_FORWARD(gio_library, gint, g_unix_fd_list_get, (GUnixFDList * list, gint index_, GError ** error), (list, index_, error))
MARROWVANE_FORWARD(gio_library, gint, g_unix_fd_list_get_length, (GUnixFDList * list), (list))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_builder_end, (GVariantBuilder * builder), (builder))
MARROWVANE_FORWARD(gio_library, void, g_variant_builder_init, (GVariantBuilder * builder, const GVariantType * type), (builder, type))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_get_child_value, (GVariant * value, gsize index_), (value, index_))
MARROWVANE_FORWARD(gio_library, gconstpointer, g_variant_get_fixed_array, (GVariant * value, gsize * n_elements, gsize element_size), (value, n_elements, element_size))
MARROWVANE_FORWARD(gio_library, const gchar *, g_variant_get_string, (GVariant * value, gsize * length), (value, length))
MARROWVANE_FORWARD(gio_library, const gchar **, g_variant_get_strv, (GVariant * value, gsize * length), (value, length))
MARROWVANE_FORWARD(gio_library, guint32, g_variant_get_uint32, (GVariant * value), (value))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_get_variant, (GVariant * value), (value))
MARROWVANE_FORWARD(gio_library, gboolean, g_variant_is_container, (GVariant * value), (value))
MARROWVANE_FORWARD(gio_library, gboolean, g_variant_is_of_type, (GVariant * value, const GVariantType * type), (value, type))
MARROWVANE_FORWARD(gio_library, void, g_variant_iter_free, (GVariantIter * iter), (iter))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_lookup_value, (GVariant * dictionary, const gchar * key, const GVariantType * expected_type), (dictionary, key, expected_type))
MARROWVANE_FORWARD(gio_library, gsize, g_variant_n_children, (GVariant * value), (value))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_array, (const GVariantType * child_type, GVariant *const * children, gsize n_children), (child_type, children, n_children))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_boolean, (gboolean value), (value))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_fixed_array, (const GVariantType * element_type, gconstpointer elements, gsize n_elements, gsize element_size), (element_type, elements, n_elements, element_size))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_int32, (gint32 value), (value))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_object_path, (const gchar * object_path), (object_path))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_string, (const gchar * string), (string))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_strv, (const gchar *const * strv, gssize length), (strv, length))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_uint32, (guint32 value), (value))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_new_variant, (GVariant * value), (value))
MARROWVANE_FORWARD(gio_library, GVariant *, g_variant_ref_sink, (GVariant * value), (value))
MARROWVANE_FORWARD(gio_library, const GVariantType *, g_variant_type_checked_, (const gchar * a0), (a0))
MARROWVANE_FORWARD(gio_library, void, g_variant_unref, (GVariant * value), (value))
MARROWVANE_FORWARD(gio_library, GError*, g_error_new_valist,
                   (GQuark domain, gint code, const gchar* format, va_list args), (domain, code, format, args))
MARROWVANE_FORWARD(gio_library, GVariant*, g_variant_new_va, (const gchar* format_string, const gchar** endptr, va_list* app),
                   (format_string, endptr, app))
MARROWVANE_FORWARD(gio_library, void, g_variant_get_va,
                   (GVariant* value, const gchar* format_string, const gchar** endptr, va_list* app),
                   (value, format_string, endptr, app))
MARROWVANE_FORWARD(gio_library, GVariant*, g_variant_new_parsed_va, (const gchar* format, va_list* app), (format, app))
MARROWVANE_FORWARD(gio_library, void, g_variant_builder_add_value, (GVariantBuilder* builder, GVariant* value),
                   (builder, value))
MARROWVANE_FORWARD(gio_library, GVariant*, g_variant_iter_next_value, (GVariantIter* iter), (iter))
MARROWVANE_FORWARD(gio_library, GVariantType*, g_variant_format_string_scan_type,
                   (const gchar* string, const gchar* limit, const gchar** endptr), (string, limit, endptr))
MARROWVANE_FORWARD(gio_library, void, g_variant_type_free, (GVariantType* type), (type))

// Two that the headers also define as macros: the parentheses keep the names from expanding.
extern "C" gpointer(g_object_ref)(gpointer object) {
  // The entry is looked up by name on the first call and kept in a function-local static, so each
  // later call goes straight to it. C++ runs that initialization once, even when several threads
  // make the first call together.
  static const auto real = gio_library.entry_as<gpointer (*)(gpointer)>("g_object_ref");
  // The object is handed to GObject's own g_object_ref, and whatever it returns is returned
  // unchanged.
  return real(object);
}

// Because g_str_equal is a real function here and not only a macro, it has an address. It can
// therefore be handed over as a GEqualFunc, for example as the key comparison of g_hash_table_new,
// with g_str_hash as the hash.
extern "C" gboolean(g_str_equal)(gconstpointer v1, gconstpointer v2) {
  // The entry is resolved the same way as g_object_ref above: once, on the first call.
  static const auto real = gio_library.entry_as<gboolean (*)(gconstpointer, gconstpointer)>("g_str_equal");
  return real(v1, v2);
}

namespace {

// What g_variant_iter_next and g_variant_lookup do with the value they found, if any: unpack it
// into the list and let it go.
gboolean unpack_found(GVariant* value, const gchar* format_string, va_list* args) {
  // A null value means the iterator had no children left, or the dictionary held no entry of the
  // wanted type for the key. Returning FALSE before the list is read leaves every out-argument as
  // the caller set it.
  if (value == nullptr) return FALSE;
  // A null endptr makes GLib require that the format string describes exactly one value, as the
  // variadic GLib functions do.
  g_variant_get_va(value, format_string, nullptr, args);
  // Both g_variant_iter_next_value and g_variant_lookup_value hand back a reference of their own,
  // and that reference is dropped here once the value is unpacked.
  g_variant_unref(value);
  // TRUE tells the caller that its out-arguments now hold the found value.
  return TRUE;
}

}  // namespace

// The functions that take a variable list: a forwarder cannot pass one on, so each is written
// as GLib writes it, over the form that takes a va_list.
extern "C" {

void g_set_error(GError** err, GQuark domain, gint code, const gchar* format, ...) {
  // A null err means the caller does not want the error, so nothing is formatted or allocated.
  if (err == nullptr) return;
  va_list args;
  // format is the last named parameter, so the list starts with the arguments that follow it.
  va_start(args, format);
  // g_error_new_valist reads every argument the format names before va_end closes the list. The
  // error it makes is owned here until it is either stored in *err or freed.
  GError* made = g_error_new_valist(domain, code, format, args);
  va_end(args);
  // GLib keeps the first error and warns of the second.
  if (*err == nullptr)
    *err = made;
  else
    g_error_free(made);
}

// The result is a floating reference, as from GLib's own g_variant_new. A call such as
// g_variant_new("(s)", session) can therefore be passed straight into a D-Bus call or a builder,
// and that call sinks it.
GVariant* g_variant_new(const gchar* format_string, ...) {
  va_list args;
  va_start(args, format_string);
  // The list is passed by address because g_variant_new_va advances it past the arguments it
  // consumes. With a null endptr the whole format string must make one value; for example, "(u)"
  // takes one guint32.
  GVariant* value = g_variant_new_va(format_string, nullptr, &args);
  va_end(args);
  return value;
}

// The text form of a value is parsed, and its %-positions are filled from the arguments. This form
// also returns a floating reference.
GVariant* g_variant_new_parsed(const gchar* format, ...) {
  va_list args;
  va_start(args, format);
  // As with g_variant_new_va, the list goes by address so that the parser can advance it over the
  // arguments it uses.
  GVariant* value = g_variant_new_parsed_va(format, &args);
  va_end(args);
  return value;
}

// The value is unpacked into the pointers that follow the format string. With "(u)" that is one
// guint32*. With "(as)" it is a GVariantIter**, which the caller must later release with
// g_variant_iter_free.
void g_variant_get(GVariant* value, const gchar* format_string, ...) {
  va_list args;
  va_start(args, format_string);
  // Out-pointers are written in the order the format names them. The value's reference stays the
  // caller's; nothing is released here.
  g_variant_get_va(value, format_string, nullptr, &args);
  va_end(args);
}

// One child is added to the builder, made from the format and the arguments. For example, "{sv}"
// with a key string and a GVariant* adds one dictionary entry.
void g_variant_builder_add(GVariantBuilder* builder, const gchar* format_string, ...) {
  va_list args;
  va_start(args, format_string);
  GVariant* value = g_variant_new_va(format_string, nullptr, &args);
  va_end(args);
  // The value made above is floating, and g_variant_builder_add_value sinks it into the builder,
  // so nothing is left to unref here.
  g_variant_builder_add_value(builder, value);
}

gboolean g_variant_iter_next(GVariantIter* iter, const gchar* format_string, ...) {
  // The child is taken before va_start because fetching it needs no arguments. Once iteration is
  // finished, the null returned here makes the call return FALSE without touching the
  // out-arguments.
  GVariant* value = g_variant_iter_next_value(iter);
  va_list args;
  va_start(args, format_string);
  // Passing the address of args lets g_variant_get_va, inside unpack_found, advance this
  // function's list.
  const gboolean found = unpack_found(value, format_string, &args);
  va_end(args);
  return found;
}

gboolean g_variant_lookup(GVariant* dictionary, const gchar* key, const gchar* format_string, ...) {
  // The format string is turned into the type the entry must have: "&s" becomes "s" and "u" stays
  // "u". An entry of any other type is then treated as absent instead of being unpacked with the
  // wrong layout.
  GVariantType* type = g_variant_format_string_scan_type(format_string, nullptr, nullptr);
  GVariant* value = g_variant_lookup_value(dictionary, key, type);
  // The type is needed only for the lookup, so it is freed before the arguments are unpacked.
  g_variant_type_free(type);
  va_list args;
  va_start(args, format_string);
  // unpack_found also drops the reference that g_variant_lookup_value returned, whether or not the
  // caller's pointers were filled.
  const gboolean found = unpack_found(value, format_string, &args);
  // The list is closed on both paths, since va_start ran whether or not the key was found.
  va_end(args);
  return found;
}

}  // extern "C"
