// The shell's window, bridge and permissions with the real WebKitGTK view on
// a private Xvfb: the app's own window declaration with a test page, a test
// command handler and an opener that records instead of launching a browser.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include <embedded/test_page_bundle.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/window.h"
#include "shell/gtk/gtk_shell.h"
#include "x11_support.h"

namespace calvane::shell {
namespace {

using nlohmann::json;
using testing::Child;
using testing::XClient;
using testing::XServer;

// What the test handler and opener saw, shared with their worker threads.
struct Recorder {
  // Guards the fields below, which workers write while the test thread reads or resets them.
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
  std::vector<std::string> opened;
  // The channel that 'hold' resolved, kept past the reply so a test can still send on it after its
  // page has gone.
  std::shared_ptr<MeterChannel> held;

  // Returns a copy, so callers can look through it without holding the lock.
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
};

Recorder recorder;

krv::Result<ReplyJson> handle(std::string_view name, const json& args, const ChannelResolver& resolve) {
  {
    // This lock ends with its block: 'hold', 'block' and 'release' lock the same non-recursive
    // mutex again further down.
    std::lock_guard lock(recorder.mutex);
    ++recorder.calls;
  }
  if (name == "echo") return ReplyJson(args);
  if (name == "devices") {
    // The fields are added in the order the page must see them; the channel test compares
    // Object.keys of this reply.
    ReplyJson device = ReplyJson::object();
    device["name"] = "Mic";
    device["kind"] = "input";
    device["is_virtual"] = false;
    device["is_default"] = true;
    return ReplyJson::array({device});
  }
  // The nested error must stay on this side: the rejection test expects the page to get exactly
  // the outer text.
  if (name == "fail") return krv::Error("engine is already running", krv::Error("not for the page"));
  if (name == "stream" || name == "hold") {
    auto channel = resolve(args.value("onMeter", json()));
    if (!channel) return krv::Error("'onMeter' is not a channel");
    if (name == "hold") {
      std::lock_guard lock(recorder.mutex);
      recorder.held = channel;
      return ReplyJson(nullptr);
    }
    // Like the engine's forwarder: frames keep coming after the reply, from
    // a thread of their own.
    const int count = args.value("count", 0);
    // The thread is detached, so it owns what it uses: a shared_ptr copy keeps the channel alive
    // after this handler has returned.
    std::thread([channel, count] {
      for (int i = 0; i < count; ++i) channel->send({{"seq", i}, {"bars", {0.25, 1.0}}});
    }).detach();
    return ReplyJson(nullptr);
  }
  if (name == "block") {
    // wait_for gives the mutex up while it sleeps, which lets 'release' set the flag. The
    // predicate also covers a release that came before the wait, and the 10 second limit keeps a
    // failed test from holding the worker for good.
    std::unique_lock lock(recorder.mutex);
    const bool released =
        recorder.cv.wait_for(lock, std::chrono::seconds(10), [] { return recorder.released; });
    return ReplyJson(released ? "released" : "timed out");
  }
  if (name == "release") {
    std::lock_guard lock(recorder.mutex);
    recorder.released = true;
    recorder.cv.notify_all();
    return ReplyJson(nullptr);
  }
  return krv::Error("unexpected command");
}

// Dispatches what is already pending and returns; FALSE keeps an iteration from blocking when
// nothing is ready.
void pump() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// The tests and the window share this thread's main loop, so the page's answers and events are
// only dealt with while something pumps. The condition is tested first, so one that already holds
// returns without pumping. A condition that is always false turns this into a timed run of the
// loop: 0.3 gives 300 ms.
bool pump_until(const std::function<bool()>& done, double seconds = 10) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = XServer::start(false);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server.value());
    // GDK reads these when it opens its display, so they must be set before SetUp creates the
    // first window.
    setenv("DISPLAY", server_->display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    x_ = std::make_unique<XClient>(server_->display());
  }

  // Each test owns a new window and a clean record (one moves the window,
  // another opens links, another closes it), so any order or filter runs.
  void SetUp() override {
    ASSERT_TRUE(server_) << "no X server";
    {
      std::lock_guard lock(recorder.mutex);
      recorder.calls = 0;
      recorder.released = false;
      recorder.opened.clear();
      recorder.held.reset();
    }
    open_window();
    // An ASSERT in open_window only leaves that function, so a failed creation is noticed here by
    // the shell_ that TearDown left empty.
    ASSERT_TRUE(shell_ && !shell_->closed()) << "no window to test";
  }

  void TearDown() override { shell_.reset(); }

  static void TearDownTestSuite() {
    // The window and the client are both connected to the server, so they are released before it.
    shell_.reset();
    x_.reset();
    server_.reset();
  }

  static void open_window() {
    auto config = app::application_config();
    ASSERT_TRUE(config.ok());
    config->assets = embedded::test_page_bundle();
    // "block" waits on a worker of its own until "release" arrives on the other.
    config->commands = {{"echo", "main"}, {"devices", "main"}, {"fail", "main"},   {"stream", "main"},
                        {"hold", "main"}, {"block", "slow"},   {"release", "main"}};
    config->handler = handle;
    // Records the address and reports success, so the shell behaves as if a browser had taken it.
    config->open_url = [](const std::string& url) -> krv::Result<void> {
      std::lock_guard lock(recorder.mutex);
      recorder.opened.push_back(url);
      return {};
    };
    auto shell = GtkShell::create(std::move(config.value()));
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    shell_ = std::move(shell.value());
    wait_for_page();
  }

  static void wait_for_page() {
    // readyState alone would not show that the bundle's script was served and run, hence the flag
    // the script sets. A failed or unanswered probe counts as not ready and is tried again. The 30
    // second limit is checked between probes, so a last probe of up to 2 seconds can run past it.
    ASSERT_TRUE(pump_until(
        [] {
          auto ready = js("return document.readyState === 'complete' && window.appScriptRan === true;", 2);
          return ready.ok() && ready.value() == json(true);
        },
        30))
        << "the test page did not load";
  }

  // Runs `body` as an async function in the page and returns its value.
  static krv::Result<json> js(const std::string& body, double seconds = 10) {
    // Shared between js() and the callback: after a timeout js() has returned, yet WebKit may
    // still call back, and the late answer must land in memory that is still alive.
    struct Pending {
      bool done = false;
      krv::Result<json> result = krv::Error("no answer from the page");
    };
    auto pending = std::make_shared<Pending>();
    webkit_web_view_call_async_javascript_function(
        shell_->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          // Takes over the heap-allocated shared_ptr made at the call below, so it is freed
          // whichever branch runs.
          std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
          // No value means that the script threw or the call failed; the message, if there is one,
          // becomes the result's error.
          if (value == nullptr) {
            (*p)->result = krv::Error(error != nullptr ? error->message : "script failed");
            g_clear_error(&error);
          } else {
            // Undefined has no JSON form and gives a null pointer, so a body that returns nothing
            // reads as JSON null.
            char* text = jsc_value_to_json(value, 0);
            (*p)->result = text != nullptr ? json::parse(text) : json();
            // The caller owns both the text and the value, and the parsed copy needs neither.
            g_free(text);
            g_object_unref(value);
          }
          (*p)->done = true;
        },
        new std::shared_ptr<Pending>(pending));
    if (!pump_until([&] { return pending->done; }, seconds)) return krv::Error("timed out");
    return pending->result;
  }

  static testing::Geometry window_geometry() {
    // Asks the X server rather than GTK, so the tests compare what is really on the screen. The
    // window must be realized, or there is no GDK window to take an id from.
    return x_->geometry(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shell_->window()))));
  }

  // Real pointer input through the X server, as a user's hand gives it.
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto child = Child::spawn(args, {server_->env()});
    ASSERT_TRUE(child.ok());
    // The loop is pumped during the wait, so the window can take the input while xdotool is still
    // running.
    ASSERT_EQ(child->wait(10, pump), 0);
    pump_until([] { return false; }, 0.3);  // let the page and the shell react
  }

  static int calls() {
    std::lock_guard lock(recorder.mutex);
    return recorder.calls;
  }

  // Static because the suite-level hooks are static. The server and the client last for the whole
  // suite, while shell_ is replaced for each test.
  static inline std::unique_ptr<XServer> server_;
  static inline std::unique_ptr<GtkShell> shell_;
  static inline std::unique_ptr<XClient> x_;
};

TEST_F(ShellWindow, PageAndAssetsAreServedFromTheBundle) {
  // Besides exact file names this asks for '/settings' and '/about', which have no extension, and
  // '/docs/', which ends in a slash; each must still give its page's text.
  auto served = js(R"(
    const get = async (p) => { const r = await fetch(p); return [r.status, r.headers.get('content-type'), await r.text()]; };
    return {
      settings: await get('/settings'),
      script: await get('/assets/app-test.js'),
      style: await get('/assets/style-test.css'),
      about: await get('/about'),
      docs: await get('/docs/'),
      charset: document.characterSet,
      title: document.title,
      radius: getComputedStyle(document.getElementById('card')).borderTopLeftRadius,
      location: location.href,
    };)");
  ASSERT_TRUE(served.ok()) << served.error().message();
  const json& s = served.value();
  EXPECT_EQ(s["settings"][0], 200);
  EXPECT_EQ(s["settings"][1], "text/html; charset=utf-8");
  // The check mark is not ASCII, so it survives only if the body's bytes pass through as UTF-8.
  EXPECT_NE(s["settings"][2].get<std::string>().find("test page ✓"), std::string::npos);
  EXPECT_EQ(s["script"][1], "text/javascript; charset=utf-8");
  EXPECT_NE(s["script"][2].get<std::string>().find("window.appScriptRan = true"), std::string::npos);
  EXPECT_EQ(s["style"][1], "text/css; charset=utf-8");
  EXPECT_NE(s["about"][2].get<std::string>().find("about page"), std::string::npos);
  EXPECT_NE(s["docs"][2].get<std::string>().find("docs index"), std::string::npos);
  EXPECT_EQ(s["charset"], "UTF-8");
  EXPECT_EQ(s["title"], "Calvane");
  EXPECT_EQ(s["radius"], "26px");  // the style sheet applied
  EXPECT_EQ(s["location"], "calvane://app/index.html");
  // No inspector in a normal build.
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(shell_->view())));
}

TEST_F(ShellWindow, CommandRoundTripAndAnOrderedChannel) {
  auto echoed =
      js(R"(return await window.__calvane.invoke('echo', {text: 'é"\u2028</script>', n: [1, 2.5, null]});)");
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(echoed.value(), json({{"text", "é\"\u2028</script>"}, {"n", {1, 2.5, nullptr}}}));

  // Frames come from a detached thread and may arrive after the reply, so the page polls for up to
  // 500 times 10 ms, or 5 seconds, which fits within js()'s limit of 10. The further 50 ms gives
  // surplus frames time to show up and spoil the count of 100.
  auto streamed = js(R"(
    const got = [];
    const channel = window.__calvane.channel((m) => got.push(m));
    const reply = await window.__calvane.invoke('stream', {count: 100, onMeter: channel});
    for (let i = 0; i < 500 && got.length < 100; ++i) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => setTimeout(r, 50));
    const devices = await window.__calvane.invoke('devices');
    return {reply, channel, got, keys: [Object.keys(devices[0]), Object.keys(got[0] || {})]};)");
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(streamed.value()["reply"], json(nullptr));
  // A channel crosses the bridge as an object holding an integer id, and that object is what the
  // handler passes to its resolver.
  EXPECT_TRUE(streamed.value()["channel"]["__calvane_channel"].is_number_integer());
  // Keys arrive in the order the backend wrote them.
  EXPECT_EQ(streamed.value()["keys"],
            json::array({{"name", "kind", "is_virtual", "is_default"}, {"seq", "bars"}}));
  // json sorts its object keys, so these comparisons cannot see their order; that is why the page
  // listed Object.keys itself.
  const json& got = streamed.value()["got"];
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], json({{"seq", i}, {"bars", {0.25, 1.0}}}));
}

TEST_F(ShellWindow, ChannelsEndWithTheirPage) {
  auto held =
      js(R"(return await window.__calvane.invoke('hold', {onMeter: window.__calvane.channel(() => {})});)");
  ASSERT_TRUE(held.ok()) << held.error().message();
  std::shared_ptr<MeterChannel> channel;
  {
    std::lock_guard lock(recorder.mutex);
    channel = recorder.held;
  }
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->send(ChannelMessage::object()));
  webkit_web_view_reload(shell_->view());
  // The reload is asynchronous, so the first sends may still succeed. The loop keeps sending until
  // one returns false, which is how a sender learns that its page is gone.
  EXPECT_TRUE(pump_until([&] { return !channel->send(ChannelMessage::object()); }))
      << "the reloaded page still counts as the receiver";
  wait_for_page();
  std::lock_guard lock(recorder.mutex);
  recorder.held.reset();
}

TEST_F(ShellWindow, TheWindowAnswersWhileACommandWaits) {
  // 'block' sits on the 'slow' worker while 'echo' and 'release' use 'main'. The echo must
  // therefore be logged first, and the release then lets 'block' answer 'released'. On a single
  // worker the release would queue behind 'block', which would end as 'timed out' after 10
  // seconds.
  auto order = js(R"(
    const log = [];
    const blocked = window.__calvane.invoke('block').then((v) => log.push(v));
    log.push(await window.__calvane.invoke('echo', {i: 1}));
    await window.__calvane.invoke('release');
    await blocked;
    return log;)");
  ASSERT_TRUE(order.ok()) << order.error().message();
  EXPECT_EQ(order.value(), json::array({{{"i", 1}}, "released"}));
}

TEST_F(ShellWindow, RefusedAndMalformedCallsAreRejectedWithoutEffect) {
  const int calls_before = calls();
  // A call that succeeds yields only 'ok', so it has no 'type' and fails the check below.
  // Rejections must be plain strings, not Error objects, because the page receives the message
  // itself.
  auto results = js(R"(
    const attempt = async (cmd, args) => {
      try { return {ok: await window.__calvane.invoke(cmd, args)}; }
      catch (e) { return {type: typeof e, error: e}; }
    };
    return [
      await attempt('nope'),
      await attempt('echo', 5),
      await attempt('echo', 'text'),
      await attempt('echo', {f: () => 1}),
      await attempt('fail'),
      await attempt('shell:maximize'),
      await attempt('shell:set_size', {width: 800, height: 600}),
      await attempt('shell:set_position', {x: 0, y: 0}),
      await attempt('shell:open_url', {url: 'file:///etc/hostname'}),
      await attempt('shell:open_url', {url: 'javascript:alert(1)'}),
      await attempt('shell:open_url', {}),
    ];)");
  ASSERT_TRUE(results.ok()) << results.error().message();
  const std::vector<std::string> expected = {
      "unknown command 'nope'",
      "arguments of 'echo' must be a JSON object",
      "arguments of 'echo' must be a JSON object",
      "arguments of 'echo' are not JSON data: 'f' is a function",
      "engine is already running",
      "shell service 'maximize' is not permitted",
      "shell service 'set_size' is not permitted",
      "shell service 'set_position' is not permitted",
      "refusing to open 'file:///etc/hostname': only http, https, mailto and tel addresses are opened",
      "refusing to open 'javascript:alert(1)': only http, https, mailto and tel addresses are opened",
      "shell:open_url needs a string 'url'",
  };
  ASSERT_EQ(results.value().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& r = results.value()[i];
    EXPECT_EQ(r.value("type", ""), "string") << i << ": " << r.dump();
    // An empty entry in the list would check only that the call was rejected with a string.
    if (!expected[i].empty()) {
      EXPECT_EQ(r.value("error", ""), expected[i]) << i;
    }
  }
  // Of the eleven attempts, the unknown name, the three bad argument values and the shell services
  // must all be stopped before the handler; 'fail' is a declared command with acceptable
  // arguments, so the count rises by one.
  EXPECT_EQ(calls(), calls_before + 1) << "only 'fail' may reach the handler";
  EXPECT_TRUE(recorder.urls().empty());
  // The refused set_size asked for 800 by 600 and set_position for the corner; the size must still
  // be the declared one.
  const auto g = window_geometry();
  EXPECT_EQ(g.width, 480);
  EXPECT_EQ(g.height, 232);
  EXPECT_FALSE(gtk_window_is_maximized(shell_->window()));
}

TEST_F(ShellWindow, PermittedWindowServicesAnswer) {
  auto results = js(R"(
    return [await window.__calvane.invoke('shell:toggle_maximize'),
            await window.__calvane.invoke('shell:start_dragging'),
            await window.__calvane.invoke('shell:minimize')];)");
  ASSERT_TRUE(results.ok()) << results.error().message();
  EXPECT_EQ(results.value(), json::array({nullptr, nullptr, nullptr}));
  // Window state changes come back as events, so the loop runs for a moment before the state is
  // read.
  pump_until([] { return false; }, 0.2);
  // Not maximizable: toggling changes nothing. Without a held button no drag starts.
  EXPECT_FALSE(gtk_window_is_maximized(shell_->window()));
  const auto g = window_geometry();
  EXPECT_EQ(g.width, 480);
  // The window starts centred, so an unmoved one has half of the leftover width on its left: a
  // screen 1280 wide would give 400.
  EXPECT_EQ(g.x, (testing::kScreenWidth - 480) / 2);
  gtk_window_deiconify(shell_->window());
  pump_until([] { return false; }, 0.2);
}

TEST_F(ShellWindow, LinkClicksOpenOnlyWebAddressesInTheSystemBrowser) {
  const auto g = window_geometry();
  // These centres are relative to the page's viewport. Adding the window's x and y gives screen
  // positions, which holds as long as the view starts at the window's top left corner and one page
  // pixel is one screen pixel.
  auto boxes = js(R"(
    const centre = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                             return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
    return {external: centre('external'), file: centre('file')};)");
  ASSERT_TRUE(boxes.ok()) << boxes.error().message();
  const auto click = [&](const json& at) {
    xdotool({"mousemove", "--sync", std::to_string(g.x + at[0].get<int>()),
             std::to_string(g.y + at[1].get<int>()), "click", "1"});
  };

  click(boxes.value()["external"]);
  // The hand-over happens some time after the click, so this waits; the assertion also keeps a
  // missing address from confusing the checks that follow.
  ASSERT_TRUE(pump_until([] { return !recorder.urls().empty(); }, 5)) << "the https link was not handed over";
  // The address must arrive percent-encoded as UTF-8, where ü is the two bytes C3 BC.
  EXPECT_EQ(recorder.urls(), std::vector<std::string>{"https://example.org/docs?q=%C3%BC"});

  click(boxes.value()["file"]);
  // xdotool() has already pumped for 0.3 seconds after the click, which gives a wrong navigation
  // or hand-over time to show.
  auto where = js("return location.href;");
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(where.value(), "calvane://app/index.html");
  EXPECT_EQ(recorder.urls().size(), 1u) << "a file: link reached the opener";
}

TEST_F(ShellWindow, TheViewNeverLeavesTheApp) {
  // The test's scripts count as the user's doing; a timer longer than a
  // second is the page's own.
  auto attempts = js(R"(
    const opened = window.open('https://example.org/popup');
    await new Promise((r) => setTimeout(() => { location.href = 'https://example.org/away'; r(); }, 1100));
    await new Promise((r) => setTimeout(r, 300));
    return {opened: opened === null};)");
  ASSERT_TRUE(attempts.ok()) << attempts.error().message();
  // The popup call may count as the user's doing, so its address can appear among the opened ones;
  // the loop at the end looks only for the 'away' address.
  EXPECT_EQ(attempts.value()["opened"], true);
  auto where = js("return location.href;");
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(where.value(), "calvane://app/index.html");
  // Script-driven navigation is not the user's choice: nothing is opened.
  for (const auto& url : recorder.urls()) EXPECT_EQ(url.find("away"), std::string::npos) << url;
}

TEST_F(ShellWindow, DraggingTheCardMovesTheWindow) {
  const auto before = window_geometry();
  const int x = before.x + 240;
  const int y = before.y + 200;
  // The button stays down between xdotool runs: this one presses it and the last one lets it go,
  // so the moves in between belong to one drag.
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "mousedown", "1"});
  // The drag begins where the pointer is when the shell gets the request.
  ASSERT_TRUE(pump_until([] {
    auto started = js("return window.dragStarted === true;", 1);
    return started.ok() && started.value() == json(true);
  }));
  // The pointer moves in two steps of 30 by 20, so the window must end 60 right and 40 down.
  // Moving before the drag had begun would leave the window short of that.
  xdotool({"mousemove", "--sync", std::to_string(x + 30), std::to_string(y + 20)});
  xdotool({"mousemove", "--sync", std::to_string(x + 60), std::to_string(y + 40), "mouseup", "1"});
  EXPECT_TRUE(pump_until([&] { return window_geometry().x != before.x; }, 3));
  const auto after = window_geometry();
  EXPECT_EQ(after.x - before.x, 60);
  EXPECT_EQ(after.y - before.y, 40);
  EXPECT_EQ(after.width, 480);
}

TEST_F(ShellWindow, ClosingFromThePageEndsTheEventLoop) {
  // js() is not used here because the window goes away and its answer may never come; with no
  // callback, nothing is left waiting.
  webkit_web_view_evaluate_javascript(shell_->view(), "window.__calvane.invoke('shell:close')", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(pump_until([] { return shell_->closed(); }));
  // With the window already closed, run() must return an error rather than enter a loop that
  // nothing would end.
  EXPECT_FALSE(shell_->run().ok()) << "an event loop without a window";
  EXPECT_TRUE(shell_->closed());
}

}  // namespace
}  // namespace calvane::shell
