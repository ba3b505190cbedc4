/*
 * Starts a private X server and works on it from outside the program under test. Child runs a
 * process and ends it on destruction; XServer::start uses it for Xvfb and, on request, xcompmgr,
 * and returns once Xvfb has named its display. XClient then connects to that display to find
 * windows, read their properties, capture pixels and ask windows to close. The timed waits for a
 * child, a window or the compositor poll with short pauses until a deadline on the steady clock.
 */
#include "x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace calvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// The hook lets a caller whose window lives on this thread keep handling events; an empty one
// means just sleep.
void pause_briefly(const std::function<void()>& while_waiting) {
  if (while_waiting) while_waiting();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// An entry in env replaces the inherited variable of that name, and needs an '='. Success means
// that the fork worked: a program that cannot be executed shows up later as exit status 127.
krv::Result<Child> Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                bool capture_stderr) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& entry : env) {
    // The name keeps its '=', so DISPLAY= does not match a longer name that starts the same. For
    // "WAYLAND_DISPLAY=" entry and name are both 16 characters long: the old value is erased and
    // nothing is added.
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    if (entry.size() > name.size()) environment.push_back(entry);
  }
  int err_pipe[2] = {-1, -1};
  if (capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) return krv::Error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) return krv::Error("fork failed");
  if (pid == 0) {
    // Nothing of a test may outlive it, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pipe's own ends close on exec; the copy made by dup2 does not, so the program keeps it
    // as its stderr.
    if (capture_stderr) dup2(err_pipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe(args[0], args.data(), envp.data());
    // Leaves without running the exit handlers and flushing the buffers copied from the parent.
    _exit(127);
  }
  // While the parent holds a write end, stderr_text() could not reach end of file.
  if (capture_stderr) close(err_pipe[1]);
  return Child(pid, err_pipe[0]);
}

// The source is left with -1 for both, so its destructor neither signals the process nor closes
// the pipe.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      status_(other.status_) {}

// Asks with SIGTERM and kills after three seconds. A child already waited for is not signalled, as
// its pid may belong to another process by then.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    if (!wait(3.0)) {
      kill(pid_, SIGKILL);
      wait(3.0);
    }
  }
  if (err_fd_ >= 0) close(err_fd_);
}

// Gives the exit status, or 128 plus the signal number, so SIGKILL (9) reads 137; nullopt means
// still running when time ran out. The status is kept because waitpid can collect a child just
// once. Even with zero seconds it checks one time.
std::optional<int> Child::wait(double seconds, const std::function<void()>& while_waiting) {
  if (status_) return status_;
  const auto deadline = deadline_after(seconds);
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    pause_briefly(while_waiting);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

// Reads to end of file and so blocks while a process still holds the pipe's write end: wait for
// the child first. What was read is gone from the pipe, and a second call does not return it
// again.
std::string Child::stderr_text() {
  std::string text;
  if (err_fd_ < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(err_fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

krv::Result<std::unique_ptr<XServer>> XServer::start(bool compositor) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return krv::Error("pipe failed");
  // Xvfb writes the display number it chose to this descriptor.
  fcntl(fds[1], F_SETFD, 0);
  auto xvfb = Child::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                            "-nolisten", "tcp", "-noreset"});
  // With the parent's copy closed, the reads below see end of file if Xvfb dies early.
  close(fds[1]);
  if (!xvfb) return xvfb.take_error();
  // Collected byte by byte up to the newline, with at most ten seconds for each: "7" and a newline
  // give display ":7".
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&pfd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return krv::Error("Xvfb did not start");
  std::unique_ptr<XServer> server(new XServer(std::move(xvfb.value()), ":" + number));
  if (compositor) {
    auto xcompmgr = Child::spawn({"xcompmgr"}, {server->env()});
    if (!xcompmgr) return xcompmgr.take_error();
    server->compositor_.emplace(std::move(xcompmgr.value()));
    Display* dpy = XOpenDisplay(server->display_.c_str());
    if (dpy == nullptr) return krv::Error("cannot connect to Xvfb");
    // A compositing manager owns this selection for screen 0 while it runs, so an owner means that
    // it has taken over.
    const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
    const auto deadline = deadline_after(10);
    while (XGetSelectionOwner(dpy, cm) == None && Clock::now() < deadline) pause_briefly({});
    const bool running = XGetSelectionOwner(dpy, cm) != None;
    XCloseDisplay(dpy);
    if (!running) return krv::Error("xcompmgr did not take the screen");
  }
  return server;
}

// Each channel is compared by itself: with tolerance 8, a value of 192 matches 184 to 200.
bool Rgb::near(const Rgb& o, int tolerance) const {
  return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
}

bool Image::save_png(const std::string& path) const {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  auto* data = cairo_image_surface_get_data(surface);
  // Rows are stepped by cairo's stride, which may be larger than four bytes times the width.
  const int stride = cairo_image_surface_get_stride(surface);
  cairo_surface_flush(surface);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      const Rgb& p = at(x, y);
      // RGB24 keeps a pixel in one native 32-bit word, red above green above blue: {192, 224, 255}
      // becomes 0xC0E0FF.
      row[x] = static_cast<std::uint32_t>((p.r << 16) | (p.g << 8) | p.b);
    }
  }
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// Xlib's default handler ends the process on a protocol error. The replacement applies to the
// whole process, not just to this connection.
XClient::XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  // Windows come and go while the test looks at them; a stale id is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XClient::~XClient() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

// Looks at the root's direct children, where a top-level window sits as long as no window manager
// puts it in a frame. The window must be viewable and its title must match exactly; the first
// match wins.
std::optional<Window> XClient::wait_for_window(const std::string& title, double seconds,
                                               const std::function<void()>& while_waiting) {
  const auto deadline = deadline_after(seconds);
  do {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &count) != 0) {
      std::optional<Window> found;
      for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(dpy_, children[i], &attrs) != 0 && attrs.map_state == IsViewable &&
            text_property(children[i], "_NET_WM_NAME") == title) {
          found = children[i];
        }
      }
      if (children != nullptr) XFree(children);
      if (found) return found;
    }
    pause_briefly(while_waiting);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

// The attributes give a position relative to the parent, so the window's own (0, 0) is translated
// to the root instead.
Geometry XClient::geometry(Window w) {
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy_, w, &attrs);
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  return {x, y, attrs.width, attrs.height};
}

int XClient::depth(Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy_, w, &attrs) != 0 ? attrs.depth : 0;
}

// The call reports the clip shape too, but just the bounding shape, which sets the window's
// outline, counts here.
bool XClient::shaped(Window w) {
  Bool bounding = False;
  Bool clip = False;
  int xb = 0, yb = 0, xc = 0, yc = 0;
  unsigned int wb = 0, hb = 0, wc = 0, hc = 0;
  XShapeQueryExtents(dpy_, w, &bounding, &xb, &yb, &wb, &hb, &clip, &xc, &yc, &wc, &hc);
  return bounding != False;
}

std::vector<long> XClient::cardinals(Window w, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, property, False), 0, 1 << 20, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      // Xlib hands out format 32 data as C longs, which take 8 bytes each on 64-bit Linux, so
      // reading it as 32-bit integers would go wrong. A property that is absent or has another
      // format gives an empty result.
      const auto* longs = reinterpret_cast<const long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

std::string XClient::text_property(Window w, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The length counts 32-bit units, so 4096 reads at most 16384 bytes of text.
  if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, property, False), 0, 4096, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return text;
}

// Sends the message a window manager sends for its close button, so the program can shut down in
// its own way and is not cut off.
void XClient::request_close(Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  XFlush(dpy_);
}

void XClient::set_background(Rgb colour) {
  const Window root = DefaultRootWindow(dpy_);
  const int screen = DefaultScreen(dpy_);
  // Packs the channels for a screen of depth 24, the one XServer::start asks for.
  const unsigned long pixel = static_cast<unsigned long>((colour.r << 16) | (colour.g << 8) | colour.b);
  const Pixmap pixmap = XCreatePixmap(dpy_, root, 8, 8, static_cast<unsigned>(DefaultDepth(dpy_, screen)));
  GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
  XSetForeground(dpy_, gc, pixel);
  XFillRectangle(dpy_, pixmap, gc, 0, 0, 8, 8);
  XFreeGC(dpy_, gc);
  XSetWindowBackgroundPixmap(dpy_, root, pixmap);
  // A compositor paints the root from this property.
  const long id = static_cast<long>(pixmap);
  XChangeProperty(dpy_, root, XInternAtom(dpy_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XClearWindow(dpy_, root);
  // Keeps the pixmap on the server after this connection closes; otherwise the root property would
  // name a pixmap that no longer exists.
  XSetCloseDownMode(dpy_, RetainPermanent);
  XSync(dpy_, False);
}

// Reads the root window, so the result shows the windows as they appear on screen. The area must
// lie wholly on the screen, or XGetImage fails and an image without captured pixels comes back.
Image XClient::capture(const Geometry& area) {
  Image image;
  XImage* x = XGetImage(dpy_, DefaultRootWindow(dpy_), area.x, area.y, static_cast<unsigned>(area.width),
                        static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (x == nullptr) return image;
  image.width = area.width;
  image.height = area.height;
  image.pixels.reserve(static_cast<std::size_t>(area.width * area.height));
  for (int y = 0; y < area.height; ++y) {
    for (int px = 0; px < area.width; ++px) {
      const unsigned long p = XGetPixel(x, px, y);
      image.pixels.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                              static_cast<int>(p & 0xff)});
    }
  }
  // Frees the pixel data together with the XImage.
  XDestroyImage(x);
  return image;
}

std::string artifact_path(const std::string& name) {
  // A directory that already exists is no error, so each call may do this.
  std::filesystem::create_directories(CALVANE_ARTIFACTS_DIR);
  return std::string(CALVANE_ARTIFACTS_DIR) + "/" + name;
}

}  // namespace calvane::testing
