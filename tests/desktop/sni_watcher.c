/* A StatusNotifierWatcher for the desktop tests. It owns org.kde.StatusNotifierWatcher on the
 * session bus and reports on standard output, one line each:
 *   owned                      the name is ours
 *   released                   the name was given up (command "release")
 *   registered SENDER SERVICE  an item registered itself
 * Commands on standard input: "release" gives the name up, "own" takes it again; end of input
 * ends the program. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static const char *introspection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    " <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    " <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    " <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    " <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    " <property name='ProtocolVersion' type='i' access='read'/>"
    " <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    " <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    " <signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static GDBusConnection *bus;
static GMainLoop *loop;
/* Nonzero from the moment the name is asked for, even before the bus grants it; 0 after a release.
   The commands test it so that two requests never stand at once. */
static guint owner_id;
/* Owned strings, each a bus name with an object path straight after it; the array frees them when
   they are removed. */
static GPtrArray *items;

static void say(const char *line) {
  printf("%s\n", line);
  /* Output to a pipe is block-buffered, so without the flush a reader waiting for this line would
     not get it yet. */
  fflush(stdout);
}

/* Serves both methods, since each takes one string. A host's registration changes nothing and just
   gets the empty reply. */
static void on_method(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                      const gchar *method, GVariant *params, GDBusMethodInvocation *call, gpointer data) {
  const gchar *service = NULL;
  g_variant_get(params, "(&s)", &service);
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
    /* A bus name means the item is at /StatusNotifierItem; a path means it is on the sender. */
    gchar *entry = service[0] == '/' ? g_strconcat(sender, service, NULL)
                                     : g_strconcat(service, "/StatusNotifierItem", NULL);
    /* The array now owns the entry, which the signal below still reads, so the array must not be
       cleared in between. From sender :1.7, the service "/Foo" is stored as ":1.7/Foo". The same
       item registering twice is listed twice. */
    g_ptr_array_add(items, entry);
    gchar *line = g_strdup_printf("registered %s %s", sender, service);
    say(line);
    g_free(line);
    g_dbus_connection_emit_signal(c, NULL, path, iface, "StatusNotifierItemRegistered", g_variant_new("(s)", entry),
                                  NULL);
  }
  g_dbus_method_invocation_return_value(call, NULL);
}

static GVariant *on_property(GDBusConnection *c, const gchar *sender, const gchar *path, const gchar *iface,
                             const gchar *name, GError **error, gpointer data) {
  if (strcmp(name, "RegisteredStatusNotifierItems") == 0)
    return g_variant_new_strv((const gchar *const *)items->pdata, items->len);
  /* True whether or not a host has ever registered. */
  if (strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

static const GDBusInterfaceVTable vtable = {on_method, on_property, NULL, {0}};

static void acquired(GDBusConnection *c, const gchar *name, gpointer data) { say("owned"); }
/* GLib also calls this when another connection already holds the name. The request then waits in
   the bus's queue, so "owned" can still follow. */
static void lost(GDBusConnection *c, const gchar *name, gpointer data) { say("lost"); }

static void own(void) {
  owner_id = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                                          lost, NULL, NULL);
}

static gboolean on_input(GIOChannel *in, GIOCondition cond, gpointer data) {
  gchar *line = NULL;
  GIOStatus st = g_io_channel_read_line(in, &line, NULL, NULL, NULL);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  if (line) g_strstrip(line);
  /* A second "release" in a row does nothing and prints nothing, and so does "own" while a request
     stands. */
  if (line && strcmp(line, "release") == 0 && owner_id) {
    g_bus_unown_name(owner_id);
    owner_id = 0;
    /* Taking the name again starts from an empty list, so items have to register anew. No
       unregistered signal is sent for the ones dropped. */
    g_ptr_array_set_size(items, 0);
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    say("released");
  } else if (line && strcmp(line, "own") == 0 && !owner_id) {
    own();
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(void) {
  GError *error = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "sni_watcher: %s\n", error->message);
    return 1;
  }
  /* Created before the object is registered, because both the method and the property handler use
     it. */
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, NULL, NULL, NULL);
  loop = g_main_loop_new(NULL, FALSE);
  g_io_add_watch(g_io_channel_unix_new(0), G_IO_IN | G_IO_HUP, on_input, NULL);
  /* The name is asked for after the object is registered, so a client that sees the name appear
     finds the object in place. */
  own();
  g_main_loop_run(loop);
  return 0;
}
