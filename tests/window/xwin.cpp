// Finds, photographs and closes top-level X11 windows for the window tests.
//   xwin wait TITLE TIMEOUT_MS    prints the id of a mapped window titled TITLE
//   xwin shot ID OUT.png          saves the window's pixels; prints "WIDTHxHEIGHT COLOURS"
//   xwin close ID                 asks the window to close, as a window manager's close button does
//   xwin exists ID                exit status 0 while the window exists and is mapped

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Xlib's default error handler ends the process. A window can vanish between two requests, so
// errors are swallowed here and callers go by the return values of the calls.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Prefers the UTF-8 title and falls back to the older name property; a window with neither gives
// an empty string. The length 1024 counts 32-bit units, so at most 4096 bytes of title are read.
std::string title_of(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

bool mapped(Display* d, Window w) {
  XWindowAttributes a;
  // IsViewable needs the window and all its ancestors to be mapped, so a mapped window inside an
  // unmapped parent does not count.
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Searches depth first, testing each window before its children. Looking only at the root's
// children would not do, since window managers commonly put a program's window inside a frame of
// their own. Returns 0, which is no window's id, when nothing matches.
Window find(Display* d, Window root, const std::string& title) {
  Window r, p, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &r, &p, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    if (mapped(d, kids[i]) && title_of(d, kids[i]) == title) found = kids[i];
    if (!found) found = find(d, kids[i], title);
  }
  if (kids) XFree(kids);
  return found;
}

int shot(Display* d, Window w, const char* path) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 1;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 1;
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, a.width, a.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::set<unsigned long> colours;
  std::vector<unsigned char> row(static_cast<size_t>(a.width) * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      // The cap bounds the set's memory on colourful windows; the printed count therefore stops at
      // 100000.
      if (colours.size() < 100000) colours.insert(px);
      // The shifts fit a visual with eight bits per channel and red on top: pixel 0x336699 gives
      // the bytes 0x33, 0x66, 0x99.
      row[x * 3 + 0] = static_cast<unsigned char>((px & img->red_mask) >> 16);
      row[x * 3 + 1] = static_cast<unsigned char>((px & img->green_mask) >> 8);
      row[x * 3 + 2] = static_cast<unsigned char>(px & img->blue_mask);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  XDestroyImage(img);
  std::printf("%dx%d %zu\n", a.width, a.height, colours.size());
  return 0;
}

void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. That program
  // decides what to do, and nothing here waits for the window to go.
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

int run(Display* d, int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "wait" && argc == 4) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
    // Searches about every 50 ms until the deadline. A timeout of 0, or one that is not a number,
    // ends with status 1 without a search.
    while (std::chrono::steady_clock::now() < until) {
      if (Window w = find(d, DefaultRootWindow(d), argv[2])) {
        std::printf("0x%lx\n", w);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 1;
  }
  // Base 0 takes the 0x form that wait prints as well as plain decimal.
  const Window w = std::strtoul(argv[2], nullptr, 0);
  if (cmd == "shot" && argc == 4) return shot(d, w, argv[3]);
  if (cmd == "close") {
    close_window(d, w);
    return 0;
  }
  if (cmd == "exists") return mapped(d, w) ? 0 : 1;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xwin wait TITLE TIMEOUT_MS | shot ID OUT.png | close ID | exists ID\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xwin: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const int code = run(d, argc, argv);
  XCloseDisplay(d);
  return code;
}
