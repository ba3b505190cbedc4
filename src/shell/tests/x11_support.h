// Real-display support for the shell's tests: a private Xvfb (optionally with
// a compositor), child processes, and an Xlib view of the screen to measure
// windows and take screenshots.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krv/result.h"

namespace calvane::testing {

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;

// A child process; killed when the object goes if it has not ended.
class Child {
 public:
  // env entries "NAME=value" are added; "NAME=" with nothing after removes NAME.
  static krv::Result<Child> spawn(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env = {}, bool capture_stderr = false);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  // The exit status, or nothing if the child is still running after the wait.
  std::optional<int> wait(double seconds, const std::function<void()>& while_waiting = {});
  std::string stderr_text();  // after the child ended
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int err_fd) : pid_(pid), err_fd_(err_fd) {}
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
};

// An Xvfb of its own (a free display number), with xcompmgr when asked.
class XServer {
 public:
  static krv::Result<std::unique_ptr<XServer>> start(bool compositor);
  const std::string& display() const { return display_; }
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  XServer(Child xvfb, std::string display) : xvfb_(std::move(xvfb)), display_(std::move(display)) {}
  Child xvfb_;
  std::optional<Child> compositor_;
  std::string display_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tolerance) const;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  bool save_png(const std::string& path) const;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A connection of the test's own to the display.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  bool ok() const { return dpy_ != nullptr; }

  // The top-level window titled `title`, once it is mapped.
  std::optional<Window> wait_for_window(const std::string& title, double seconds,
                                        const std::function<void()>& while_waiting = {});
  Geometry geometry(Window w);
  int depth(Window w);
  bool shaped(Window w);  // cut to a shape rather than a rectangle
  std::vector<long> cardinals(Window w, const char* property);
  std::string text_property(Window w, const char* property);
  void request_close(Window w);
  // Fills the root window's background (as a compositor also sees it).
  void set_background(Rgb colour);
  Image capture(const Geometry& area);

 private:
  Display* dpy_ = nullptr;
};

// Where tests leave screenshots for people to look at.
std::string artifact_path(const std::string& name);

}  // namespace calvane::testing
