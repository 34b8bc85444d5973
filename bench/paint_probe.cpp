// Times a window's first paint on an X display, for bench/extra/desktop_window.mjs.
//   paint_probe TITLE WIDTH HEIGHT MIN-COLOURS TIMEOUT-MS
// Prints "watching", then waits for a line on its input: the clock starts there. It then looks,
// every few milliseconds, for a mapped top-level window named TITLE of WIDTH × HEIGHT that shows
// more than MIN-COLOURS distinct colours (a view not painted yet shows one or two), and prints
// the milliseconds from the start to the first grab that did. Exit 1 on timeout.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

std::string windowName(Display* d, Window w, Atom netName, Atom utf8) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return name;
}

// The first viewable child of the root with that name and size; 0 when none.
Window findWindow(Display* d, const std::string& title, int width, int height) {
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (a.width == width && a.height == height && windowName(d, children[i], netName, utf8) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

int colours(Display* d, Window w, int width, int height) {
  XImage* img = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!img) return 0;
  std::unordered_set<unsigned long> seen;
  for (int y = 0; y < height; y += 3)
    for (int x = 0; x < width; x += 3) seen.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return static_cast<int>(seen.size());
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }  // a window gone between two questions

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: paint_probe TITLE WIDTH HEIGHT MIN-COLOURS TIMEOUT-MS\n");
    return 2;
  }
  const std::string title = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), least = std::atoi(argv[4]);
  const auto timeout = std::chrono::milliseconds(std::atoi(argv[5]));
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "paint_probe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignoreErrors);
  std::printf("watching\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    Window w = findWindow(d, title, width, height);
    if (w && colours(d, w, width, height) > least) {
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%.1f\n", ms);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 1;
}
