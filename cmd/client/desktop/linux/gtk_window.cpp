#include "cmd/client/desktop/linux/gtk_window.h"

#include <algorithm>
#include <cstdlib>

#include "cmd/client/desktop/linux/emblem.h"
#include "cmd/client/desktop/linux/x11.h"
#include "cmd/client/desktop/native_window.h"

namespace vesk::client {

namespace {

bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

gboolean refuseContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

}  // namespace

bool GtkClientWindow::engineAvailable() {
  return (hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY")) && loadWebkit().ok();
}

gboolean GtkClientWindow::focusIntoView(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkClientWindow*>(self);
  if (w->view_) w->webkit_->gtk_widget_grab_focus(w->view_);
  return FALSE;
}

gboolean GtkClientWindow::closeAsked(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkClientWindow*>(self);
  w->webkit_->gtk_widget_hide(w->window_);
  w->closeRequested_();
  return TRUE;  // kept: whoever decides ends the process, or shows the window again
}

// 1180 × 840 is the whole window. A window manager adds its frame around the size GTK asks for,
// so once the frame is known the inner size is cut by it, once.
gboolean GtkClientWindow::fitFrame(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkClientWindow*>(self);
  const WebkitApi& gtk = *w->webkit_;
  GdkWindow* gdkWindow = gtk.gtk_widget_get_window(w->window_);
  if (w->frameCorrected_ || !gdkWindow) return FALSE;
  GdkRectangle frame{};
  gtk.gdk_window_get_frame_extents(gdkWindow, &frame);
  int width = 0, height = 0;
  gtk.gtk_window_get_size(reinterpret_cast<GtkWindow*>(w->window_), &width, &height);
  int extraW = frame.width - width, extraH = frame.height - height;
  if (extraW > 0 || extraH > 0) {
    w->frameCorrected_ = true;
    gtk.gtk_window_resize(reinterpret_cast<GtkWindow*>(w->window_), w->width_ - std::max(extraW, 0),
                        w->height_ - std::max(extraH, 0));
  }
  return FALSE;
}

// Jobs queued on the loop before it stopped may still run: they find no window.
void GtkClientWindow::gone(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkClientWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->webkit_->gtk_main_quit();
}

void GtkClientWindow::centreOnPrimary() {
  const WebkitApi& gtk = *webkit_;
  GdkDisplay* display = gtk.gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = gtk.gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gtk.gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle screen{};
  gtk.gdk_monitor_get_geometry(monitor, &screen);
  // With the default gravity the position is the frame's top-left corner.
  gtk.gtk_window_move(reinterpret_cast<GtkWindow*>(window_), screen.x + centredOrigin(screen.width, width_),
                    screen.y + centredOrigin(screen.height, height_));
}

void GtkClientWindow::setEmblem() {
  const WebkitApi& gtk = *webkit_;
  const PixbufApi* px = loadPixbuf().valueOr(nullptr);
  const GioApi* g = loadGio().valueOr(nullptr);
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    if (GdkPixbuf* pb = emblemPixbuf(*px, size)) icons = gtk.g_list_append(icons, pb);
  }
  if (!icons) return;
  gtk.gtk_window_set_icon_list(reinterpret_cast<GtkWindow*>(window_), icons);  // takes its own references
  for (GList* i = icons; i; i = i->next) g->g_object_unref(i->data);
  gtk.g_list_free(icons);
}

std::string GtkClientWindow::prepare() {
  auto loaded = loadWebkit();
  if (!loaded) return loaded.error();
  webkit_ = *loaded;
  const WebkitApi& gtk = *webkit_;
  gtk.g_set_prgname("vesk-client");
  if (!gtk.gtk_init_check(nullptr, nullptr)) return "cannot open the display";
  survivePeerDestroy(gtk.gdk_display_get_default());
  return {};
}

bool GtkClientWindow::create(const WindowOptions& o, std::function<void()> closeRequested) {
  const WebkitApi& gtk = *webkit_;
  closeRequested_ = std::move(closeRequested);
  window_ = gtk.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return false;
  auto* window = reinterpret_cast<GtkWindow*>(window_);
  // The caption is fixed: the page's own title is never copied into it.
  gtk.gtk_window_set_title(window, o.title.c_str());
  width_ = static_cast<int>(o.width);
  height_ = static_cast<int>(o.height);
  gtk.gtk_window_set_default_size(window, width_, height_);
  centreOnPrimary();
  setEmblem();  // the emblem stands for the icon group the options name

  connectSignal(gtk, window_, "focus-in-event", focusIntoView, this);
  connectSignal(gtk, window_, "configure-event", fitFrame, this);
  connectSignal(gtk, window_, "delete-event", closeAsked, this);
  connectSignal(gtk, window_, "destroy", gone, this);
  return makeView(o.dataFolder);  // false: never shown, and the host ends
}

bool GtkClientWindow::makeView(const std::string& dataFolder) {
  const WebkitApi& gtk = *webkit_;
  const GioApi& g = *loadGio().valueOr(nullptr);  // loaded with WebKit
  WebKitWebsiteDataManager* data = gtk.webkit_website_data_manager_new(
      "base-data-directory", dataFolder.c_str(), "base-cache-directory", dataFolder.c_str(), nullptr);
  if (!data) return false;
  WebKitWebContext* context = gtk.webkit_web_context_new_with_website_data_manager(data);
  g.g_object_unref(data);
  if (!context) return false;
  // One small local page, never navigated away from: no memory cache or back-forward cache.
  gtk.webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  view_ = gtk.webkit_web_view_new_with_context(context);
  g.g_object_unref(context);
  if (!view_) return false;
  auto* view = reinterpret_cast<WebKitWebView*>(view_);
  // Painted without the GL compositor. For this page it looks the same, and it keeps the web
  // process to about half its memory and a fraction of its CPU (see "desktop" in bench/README.md).
  gtk.webkit_settings_set_hardware_acceleration_policy(gtk.webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // No developer tools (F12 and Ctrl+Shift+I do nothing) and no context menu.
  gtk.webkit_settings_set_enable_developer_extras(gtk.webkit_web_view_get_settings(view), FALSE);
  connectSignal(gtk, view, "context-menu", refuseContextMenu);

  gtk.gtk_container_add(reinterpret_cast<GtkContainer*>(window_), view_);
  gtk.gtk_widget_show(view_);
  return true;
}

void GtkClientWindow::navigate(const std::string& address) {
  if (!view_) return;
  webkit_->webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(view_), address.c_str());
}

void GtkClientWindow::present() {
  const WebkitApi& gtk = *webkit_;
  if (!window_) return;
  auto* window = reinterpret_cast<GtkWindow*>(window_);
  gtk.gtk_window_deiconify(window);
  gtk.gtk_widget_show(window_);
  gtk.gtk_window_present(window);
  gtk.gtk_widget_grab_focus(view_);
}

void GtkClientWindow::run() { webkit_->gtk_main(); }

}  // namespace vesk::client
