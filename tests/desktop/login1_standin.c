/* logind as the client hears it, for the desktop tests: owns org.freedesktop.login1 on the bus
 * that DBUS_SYSTEM_BUS_ADDRESS names and emits org.freedesktop.login1.Manager.PrepareForSleep
 * from /org/freedesktop/login1. It reports on standard output, one line each:
 *   owned          the name is ours
 *   emitted true|false
 * Commands on standard input: "sleep" emits PrepareForSleep(true), "wake" PrepareForSleep(false);
 * end of input ends the program. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static GDBusConnection *bus;
static GMainLoop *loop;

static void say(const char *line) {
  printf("%s\n", line);
  fflush(stdout);
}

static void emit(gboolean going) {
  GError *error = NULL;
  if (!g_dbus_connection_emit_signal(bus, NULL, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", g_variant_new("(b)", going), &error)) {
    fprintf(stderr, "login1_standin: %s\n", error->message);
    return;
  }
  g_dbus_connection_flush_sync(bus, NULL, NULL);
  say(going ? "emitted true" : "emitted false");
}

static void acquired(GDBusConnection *c, const gchar *name, gpointer data) { say("owned"); }
static void lost(GDBusConnection *c, const gchar *name, gpointer data) { say("lost"); }

static gboolean on_input(GIOChannel *in, GIOCondition cond, gpointer data) {
  gchar *line = NULL;
  GIOStatus st = g_io_channel_read_line(in, &line, NULL, NULL, NULL);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  if (line) g_strstrip(line);
  if (line && strcmp(line, "sleep") == 0) emit(TRUE);
  if (line && strcmp(line, "wake") == 0) emit(FALSE);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(void) {
  GError *error = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  if (!bus) {
    fprintf(stderr, "login1_standin: %s\n", error->message);
    return 1;
  }
  loop = g_main_loop_new(NULL, FALSE);
  g_io_add_watch(g_io_channel_unix_new(0), G_IO_IN | G_IO_HUP, on_input, NULL);
  g_bus_own_name_on_connection(bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, lost, NULL, NULL);
  g_main_loop_run(loop);
  return 0;
}
