// The application shell as the program sees it: one frameless window hosting
// the embedded page, a command bridge and the page's shell services. Only the
// implementation behind create_shell() knows the platform (GTK + WebKitGTK
// here; WebView2 or WKWebView would sit behind the same declarations).
//
// Threads: create_shell(), run() and close() belong to the thread that runs
// the event loop (the UI thread); the command handler runs on the shell's
// command workers, which are stopped and joined before run() returns.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "krv/result.h"
#include "shell/assets.h"

namespace calvane::shell {

struct WindowSpec {
  std::string label = "main";
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool decorated = false;
  bool transparent = true;
  // Where nothing composites, the window is cut to this rounded rectangle (the
  // page's card) so transparent corners do not show black.
  int shape_inset = 0;
  int shape_radius = 0;
  std::vector<std::span<const unsigned char>> icons;  // PNG images
};

// A reply as the page receives it; objects keep their keys in the order the
// backend wrote them.
using ReplyJson = nlohmann::ordered_json;

// Runs one of the program's commands; the error's message() is the page's
// rejection text. Called on the command's worker thread; commands of
// different workers run concurrently.
using CommandHandler = std::function<krv::Result<ReplyJson>(std::string_view name, const nlohmann::json& args,
                                                            const ChannelResolver& resolve_channel)>;

// Hands an address to the system. Only called with addresses that passed
// check_openable_url().
using UrlOpener = std::function<krv::Result<void>(const std::string& url)>;

// A command the page may call, and the worker that runs it: calls to one
// worker run one at a time, in the order the page made them.
struct CommandRoute {
  std::string name;
  std::string worker;
};

struct ShellConfig {
  std::string app_id;
  std::string product;
  WindowSpec window;
  AssetBundle assets;
  std::string start_path = "/index.html";
  std::vector<CommandRoute> commands;  // routed to handler; other names are refused
  CommandHandler handler;
  UrlOpener open_url;  // empty: the system's default handler
  bool developer_tools = false;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop until the window is closed.
  virtual krv::Result<void> run() = 0;
  // Closes the window as the page's close button does.
  virtual void close() = 0;
};

// Opens the window and starts loading the page; the event loop runs in run().
krv::Result<std::unique_ptr<Shell>> create_shell(ShellConfig config);

// The platform's default handler for an address (browser, mail, phone).
krv::Result<void> open_with_system(const std::string& url);

}  // namespace calvane::shell
