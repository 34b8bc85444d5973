// The client's own window on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view, both loaded
// at run time, created and run on the main thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cmd/client/gtk_icon.h"
#include "cmd/client/gtk_main.h"
#include "cmd/client/gtk_webkit.h"
#include "cmd/client/gtk_x11.h"
#include "cmd/client/native_window.h"
#include "cmd/client/shared_values.h"
#include "cmd/client/tray.h"
#include "shell/log.h"
#include "shell/os.h"

namespace vesk::client {

namespace {

constexpr const char* kTitle = "VESK-Ставра1 · CLIENT";
constexpr int kWidth = 1180;
constexpr int kHeight = 840;

bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The web engine can run: WebKitGTK 4.1 loads and there is a display to show it on.
bool webview2Available() {
  return (hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY")) && loadWebkit() != nullptr;
}

// The path the program was started under (its first argument), "" when unknown.
std::string startPath() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::string(buf);  // up to the first NUL: argv[0]
}

// "webview2-data" beside the program as it was started (the working folder when started by a
// bare name), else "WebView2" in the cache folder, which the web engine creates itself.
std::string webviewDataPath(const std::string& cacheFolder) {
  std::string dir = os::dirName(startPath());
  if (dir.empty() || dir == ".") {
    dir = os::workingDir();
  } else if (dir[0] != '/') {
    dir = os::joinPath(os::workingDir(), dir);
  }
  std::string first = os::joinPath(dir, "webview2-data");
  if (os::makeDirs(first)) return first;
  return os::joinPath(cacheFolder, "WebView2");
}

int halfDown(int n) { return n >= 0 ? n / 2 : -((-n + 1) / 2); }

struct nativeWindow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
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
    W->gtk_window_resize(reinterpret_cast<GtkWindow*>(nw->window), kWidth - std::max(extraW, 0),
                         kHeight - std::max(extraH, 0));
  }
  return FALSE;
}

void windowGone(GtkWidget*, gpointer) {
  mainWindowDestroyed();
  W->gtk_main_quit();
}

void centreOnPrimary(GtkWindow* window) {
  GdkDisplay* display = W->gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = W->gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = W->gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle screen{};
  W->gdk_monitor_get_geometry(monitor, &screen);
  // With the default gravity the position is the frame's top-left corner.
  W->gtk_window_move(window, screen.x + halfDown(screen.width - kWidth), screen.y + halfDown(screen.height - kHeight));
}

void setEmblem(GtkWindow* window) {
  const pixbufApi* px = loadPixbuf();
  const gioApi* g = loadGio();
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
bool createWindow(nativeWindow& nw, const std::string& dataPath) {
  W->g_set_prgname("vesk-client");
  if (!W->gtk_init_check(nullptr, nullptr)) return false;

  nw.window = W->gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!nw.window) return false;
  auto* window = reinterpret_cast<GtkWindow*>(nw.window);
  // The caption is fixed: the page's own title is never copied into it.
  W->gtk_window_set_title(window, kTitle);
  W->gtk_window_set_default_size(window, kWidth, kHeight);
  centreOnPrimary(window);
  setEmblem(window);

  WebKitWebsiteDataManager* data = W->webkit_website_data_manager_new(
      "base-data-directory", dataPath.c_str(), "base-cache-directory", dataPath.c_str(), nullptr);
  WebKitWebContext* context = W->webkit_web_context_new_with_website_data_manager(data);
  nw.view = context ? W->webkit_web_view_new_with_context(context) : nullptr;
  if (!nw.view) return false;
  auto* view = reinterpret_cast<WebKitWebView*>(nw.view);
  // No developer tools (F12 and Ctrl+Shift+I do nothing) and no context menu.
  W->webkit_settings_set_enable_developer_extras(W->webkit_web_view_get_settings(view), FALSE);
  connectSignal(*W, view, "context-menu", refuseContextMenu);

  W->gtk_container_add(reinterpret_cast<GtkContainer*>(nw.window), nw.view);
  connectSignal(*W, nw.window, "focus-in-event", focusIntoView, &nw);
  connectSignal(*W, nw.window, "configure-event", fitFrame, &nw);
  connectSignal(*W, nw.window, "destroy", windowGone);
  W->gtk_widget_show_all(nw.window);
  W->gtk_widget_grab_focus(nw.view);
  survivePeerDestroy(W->gdk_display_get_default(), W->gtk_widget_get_window(nw.window));
  return true;
}

}  // namespace

NativeOutcome runNativeWindow(const std::string& cacheFolder, const std::string& ui) {
  if (!webview2Available()) {
    logLine("webview2 runtime not found; browser fallback");
    return NativeOutcome::NoWindow;
  }
  logLine("creating native webview2 window");
  std::string dataPath = webviewDataPath(cacheFolder);
  W = loadWebkit();
  static nativeWindow nw;  // lives as long as the window, which is as long as the process
  if (!createWindow(nw, dataPath)) {
    logLine("webview2 unavailable; opening browser fallback");
    return NativeOutcome::NoWindow;
  }
  auto handle = reinterpret_cast<std::uintptr_t>(nw.window);
  publishMainWindow(handle);
  nativeHwnd.store(handle);
  logf("native window hwnd=%x", handle);
  startTray(ui);
  W->webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(nw.view), ui.c_str());
  logLine("native webview running");
  W->gtk_main();
  return NativeOutcome::Closed;
}

}  // namespace vesk::client
