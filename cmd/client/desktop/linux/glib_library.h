// GLib, GIO and gdk-pixbuf, loaded at run time: the client runs on machines without them (no
// tray then). The headers give only the types; every call goes through a table bound by name
// (shell/os/library.h).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <string>

#include "shell/os/library.h"
#include "shell/result.h"

namespace vesk::client {

#define VESK_GIO_FUNCS(X)                                                                          \
  X(g_free) X(g_error_free) X(g_strfreev)                                                          \
  X(g_main_context_new) X(g_main_context_push_thread_default) X(g_idle_source_new)        \
  X(g_main_loop_new) X(g_main_loop_run) X(g_main_loop_quit)                                                            \
  X(g_timeout_source_new) X(g_source_set_priority) X(g_source_set_callback) X(g_source_attach) X(g_source_unref)            \
  X(g_variant_new) X(g_variant_get) X(g_variant_new_string) X(g_variant_new_int32)                 \
  X(g_variant_new_uint32) X(g_variant_new_boolean) X(g_variant_new_object_path)                    \
  X(g_variant_new_fixed_array) X(g_variant_new_variant) X(g_variant_get_type_string)               \
  X(g_variant_n_children) X(g_variant_get_child_value) X(g_variant_get_int32) X(g_variant_get_string) X(g_variant_unref)   \
  X(g_variant_builder_new) X(g_variant_builder_unref) X(g_variant_builder_add)                     \
  X(g_variant_builder_add_value) X(g_variant_builder_end)                                          \
  X(g_object_unref)                                                                                \
  X(g_dbus_address_get_for_bus_sync) X(g_dbus_connection_new_for_address_sync)                    \
  X(g_dbus_connection_set_exit_on_close) X(g_dbus_connection_get_unique_name)                      \
  X(g_dbus_connection_register_object) X(g_dbus_connection_call)                                   \
  X(g_dbus_connection_call_finish) X(g_dbus_connection_signal_subscribe)                           \
  X(g_dbus_connection_emit_signal)                                                                 \
  X(g_dbus_node_info_new_for_xml) X(g_dbus_node_info_lookup_interface)                             \
  X(g_dbus_method_invocation_return_value) X(g_dbus_method_invocation_return_dbus_error)

#define VESK_PIXBUF_FUNCS(X)                                                                       \
  X(gdk_pixbuf_loader_new) X(gdk_pixbuf_loader_write) X(gdk_pixbuf_loader_close)                  \
  X(gdk_pixbuf_loader_get_pixbuf) X(gdk_pixbuf_scale_simple) X(gdk_pixbuf_get_width)               \
  X(gdk_pixbuf_get_height) X(gdk_pixbuf_get_rowstride) X(gdk_pixbuf_get_n_channels)                \
  X(gdk_pixbuf_get_has_alpha) X(gdk_pixbuf_read_pixels) X(g_object_ref)

#define VESK_DECLARE_FUNC(name) decltype(&::name) name = nullptr;

// In a binder returning Status: binds every entry of FUNCS (one of the lists above) from the
// library `file` into `api` through the shared loader, or leaves the binder with its text.
#define VESK_BIND_FUNC(name) \
  if (auto bound = os::bindSymbol(lib, #name, api.name); !bound) return failure(bound.error().text);
#define VESK_BIND_TABLE(file, FUNCS)                  \
  {                                                   \
    auto opened = os::openLibrary({file});            \
    if (!opened) return failure(opened.error().text); \
    const os::LoadedLibrary lib = *opened;            \
    FUNCS(VESK_BIND_FUNC)                             \
  }

struct GioApi {
  VESK_GIO_FUNCS(VESK_DECLARE_FUNC)
};

struct PixbufApi {
  VESK_PIXBUF_FUNCS(VESK_DECLARE_FUNC)
};

// The bound table; fails with the loader's text when a library or procedure is missing. Loaded
// once; later calls give the same answer.
Result<const GioApi*> loadGio();
Result<const PixbufApi*> loadPixbuf();

// The error's message (freed with it), "unknown error" when there is none.
std::string takeError(const GioApi& g, GError* error);

// A private connection to the session or system bus (not the process's shared one): its calls
// and objects belong to the calling thread's context, and losing the bus never ends the process.
Result<GDBusConnection*> connectPrivateBus(const GioApi& g, GBusType type);

// GVariant type from its type string.
inline const GVariantType* variantType(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

}  // namespace vesk::client
