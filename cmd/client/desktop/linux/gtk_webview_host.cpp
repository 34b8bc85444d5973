// The web view host on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view, both loaded at
// run time, created and run on the main thread.
#include <algorithm>
#include <cstdlib>

#include "cmd/client/desktop/linux/emblem.h"
#include "cmd/client/desktop/linux/main_loop.h"
#include "cmd/client/desktop/linux/webkit_library.h"
#include "cmd/client/desktop/linux/x11.h"
#include "cmd/client/desktop/native_window.h"

namespace vesk::client {

namespace {

bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The web engine can run: WebKitGTK 4.1 loads and there is a display to show it on.
bool webview2Available() { return (hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY")) && loadWebkit().ok(); }

struct nativeWindow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  int width = 0, height = 0;  // the whole window's, frame included
  bool frameCorrected = false;
};

const webkitApi* W = nullptr;

gboolean refuseContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

gboolean focusIntoView(GtkWidget*, GdkEvent*, gpointer data) {
  W->gtk_widget_grab_focus(static_cast<nativeWindow*>(data)->view);
  return FALSE;
}

// 1180 × 840 is the whole window. A window manager adds its frame around the size GTK asks for,
// so once the frame is known the inner size is cut by it, once.
gboolean fitFrame(GtkWidget*, GdkEvent*, gpointer data) {
  auto* nw = static_cast<nativeWindow*>(data);
  GdkWindow* gdkWindow = W->gtk_widget_get_window(nw->window);
  if (nw->frameCorrected || !gdkWindow) return FALSE;
  GdkRectangle frame{};
  W->gdk_window_get_frame_extents(gdkWindow, &frame);
  int width = 0, height = 0;
  W->gtk_window_get_size(reinterpret_cast<GtkWindow*>(nw->window), &width, &height);
  int extraW = frame.width - width, extraH = frame.height - height;
  if (extraW > 0 || extraH > 0) {
    nw->frameCorrected = true;
    W->gtk_window_resize(reinterpret_cast<GtkWindow*>(nw->window), nw->width - std::max(extraW, 0),
                         nw->height - std::max(extraH, 0));
  }
  return FALSE;
}

void windowGone(GtkWidget*, gpointer) {
  mainWindowDestroyed();
  W->gtk_main_quit();
}

void centreOnPrimary(GtkWindow* window, int width, int height) {
  GdkDisplay* display = W->gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = W->gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = W->gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle screen{};
  W->gdk_monitor_get_geometry(monitor, &screen);
  // With the default gravity the position is the frame's top-left corner.
  W->gtk_window_move(window, screen.x + centredOrigin(screen.width, width), screen.y + centredOrigin(screen.height, height));
}

void setEmblem(GtkWindow* window) {
  const pixbufApi* px = loadPixbuf().valueOr(nullptr);
  const gioApi* g = loadGio().valueOr(nullptr);
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    if (GdkPixbuf* pb = emblemPixbuf(*px, size)) icons = W->g_list_append(icons, pb);
  }
  if (!icons) return;
  W->gtk_window_set_icon_list(window, icons);  // takes its own references
  for (GList* i = icons; i; i = i->next) g->g_object_unref(i->data);
  W->g_list_free(icons);
}

// The window with its web view, shown; false when GTK cannot start (no usable display).
bool createWindow(nativeWindow& nw, const webviewOptions& o) {
  W->g_set_prgname("vesk-client");
  if (!W->gtk_init_check(nullptr, nullptr)) return false;
  survivePeerDestroy(W->gdk_display_get_default());

  nw.window = W->gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!nw.window) return false;
  auto* window = reinterpret_cast<GtkWindow*>(nw.window);
  // The caption is fixed: the page's own title is never copied into it.
  W->gtk_window_set_title(window, o.title.c_str());
  nw.width = static_cast<int>(o.width);
  nw.height = static_cast<int>(o.height);
  W->gtk_window_set_default_size(window, nw.width, nw.height);
  if (o.centre) centreOnPrimary(window, nw.width, nw.height);
  setEmblem(window);  // the emblem stands for the icon group the options name

  WebKitWebsiteDataManager* data = W->webkit_website_data_manager_new(
      "base-data-directory", o.dataFolder.c_str(), "base-cache-directory", o.dataFolder.c_str(), nullptr);
  WebKitWebContext* context = W->webkit_web_context_new_with_website_data_manager(data);
  if (!context) return false;
  // One small local page, never navigated away from: no memory cache or back-forward cache.
  W->webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  nw.view = W->webkit_web_view_new_with_context(context);
  if (!nw.view) return false;
  auto* view = reinterpret_cast<WebKitWebView*>(nw.view);
  // Painted without the GL compositor. For this page it looks the same, and it keeps the web
  // process to about half its memory and a fraction of its CPU (see "desktop" in bench/README.md).
  W->webkit_settings_set_hardware_acceleration_policy(W->webkit_web_view_get_settings(view),
                                                      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Without debug: no developer tools (F12 and Ctrl+Shift+I do nothing) and no context menu.
  W->webkit_settings_set_enable_developer_extras(W->webkit_web_view_get_settings(view), o.debug ? TRUE : FALSE);
  if (!o.debug) connectSignal(*W, view, "context-menu", refuseContextMenu);

  W->gtk_container_add(reinterpret_cast<GtkContainer*>(nw.window), nw.view);
  if (o.autoFocus) connectSignal(*W, nw.window, "focus-in-event", focusIntoView, &nw);
  connectSignal(*W, nw.window, "configure-event", fitFrame, &nw);
  connectSignal(*W, nw.window, "destroy", windowGone);
  W->gtk_widget_show_all(nw.window);
  W->gtk_widget_grab_focus(nw.view);
  return true;
}

void* create(const webviewOptions& options) {
  W = loadWebkit().valueOr(nullptr);
  if (!W) return nullptr;
  static nativeWindow nw;  // lives as long as the window, which is as long as the process
  if (!createWindow(nw, options)) return nullptr;
  publishMainWindow(reinterpret_cast<std::uintptr_t>(nw.window));
  return &nw;
}

std::uintptr_t windowHandle(void* view) {
  return reinterpret_cast<std::uintptr_t>(static_cast<nativeWindow*>(view)->window);
}

void navigate(void* view, const std::string& address) {
  W->webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(static_cast<nativeWindow*>(view)->view),
                              address.c_str());
}

void run(void*) { W->gtk_main(); }

const webviewHost gtkHost{webview2Available, create, windowHandle, navigate, run};

}  // namespace

const webviewHost& desktopWebviewHost() { return gtkHost; }

}  // namespace vesk::client
