// Routing, rejections and channel delivery of the bridge, with the UI thread
// played by a task queue the test drains and a host that records scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/bridge.h"

namespace calvane::shell {
namespace {

using nlohmann::json;

// Stands in for the event loop: code on other threads queues tasks, and nothing runs until the
// test thread calls drain() or run_until(). Callbacks posted here therefore run on the test
// thread, at a point the test chooses.
class UiQueue {
 public:
  PostToUi poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      cv_.notify_all();
    };
  }
  void drain() {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is released before the task runs, because a task may post again and the mutex is
      // not recursive.
      lock.unlock();
      task();
    }
  }
  // Runs queued tasks until `done` holds or five seconds pass.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before any waiting, so a call that was answered at once returns true
    // even when the queue is empty. The deadline is fixed on entry and is not extended by each
    // task.
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Scripts are joined into one string, so a test can compare the text without knowing how many
// run_script() calls delivered it.
struct RecordingHost : Host {
  std::vector<Service> performed;
  std::string scripts;
  void perform(Service s) override { performed.push_back(s); }
  void run_script(const std::string& s) override { scripts += s; }
};

struct Outcome {
  bool done = false;
  // Starts as an error so that a call which is never answered reads as a failure and not as an
  // empty success.
  krv::Result<ReplyJson> result = krv::Error("no reply");
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three commands share one worker, so the handler never runs twice at once here. It runs
    // off the test thread, and a test reads what it stored only after the reply has come back
    // through the queue.
    bridge_ = std::make_shared<Bridge>(
        ui_.poster(), std::vector<CommandRoute>{{"echo", "main"}, {"fail", "main"}, {"stream", "main"}},
        [this](std::string_view name, const json& args,
               const ChannelResolver& resolve) -> krv::Result<ReplyJson> {
          ++handled_;
          // The nested error lets a test check that the cause stays out of the page's rejection
          // text.
          if (name == "fail") return krv::Error("engine is already running", krv::Error("hidden cause"));
          if (name == "stream") {
            // Keeping the channel in the fixture holds it open after the handler returns, so the
            // test decides when it ends.
            channel_ = resolve(args.value("onMeter", json()));
            if (!channel_) return krv::Error("onMeter is not a channel");
          }
          return ReplyJson(args);
        },
        [this](const std::string& url) -> krv::Result<void> {
          opened_.push_back(url);
          return {};
        });
    bridge_->attach(&host_);
  }

  // Turns the asynchronous receive() into a blocking call by running queued tasks until the reply
  // arrives. The callback writes to a local variable, so the wait has to come before the return.
  // It serves both inline and queued replies.
  Outcome call(const json& message) {
    Outcome out;
    bridge_->receive(message, [&out](krv::Result<ReplyJson> r) {
      EXPECT_FALSE(out.done) << "replied twice";
      out.done = true;
      out.result = std::move(r);
    });
    EXPECT_TRUE(ui_.run_until([&] { return out.done; }));
    return out;
  }

  // Declared before bridge_ so that the queue and the host, which the bridge reaches by plain
  // pointers, are destroyed after the fixture's reference to it.
  UiQueue ui_;
  RecordingHost host_;
  std::shared_ptr<Bridge> bridge_;
  std::atomic<int> handled_{0};
  std::shared_ptr<MeterChannel> channel_;
  std::vector<std::string> opened_;
};

TEST_F(BridgeTest, CommandsRunOffTheCallingThreadAndReplyOnIt) {
  std::thread::id handler_thread;
  auto bridge = std::make_shared<Bridge>(
      ui_.poster(), std::vector<CommandRoute>{{"where", "main"}},
      [&](std::string_view, const json&, const ChannelResolver&) -> krv::Result<ReplyJson> {
        handler_thread = std::this_thread::get_id();
        return ReplyJson(true);
      },
      nullptr);
  bridge->attach(&host_);
  std::thread::id reply_thread;
  bool done = false;
  bridge->receive({{"cmd", "where"}}, [&](krv::Result<ReplyJson>) {
    reply_thread = std::this_thread::get_id();
    done = true;
  });
  // This cannot race with the worker: a queued reply stays in the queue until run_until() below
  // takes it out.
  EXPECT_FALSE(done);  // not answered inline
  ASSERT_TRUE(ui_.run_until([&] { return done; }));
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  EXPECT_EQ(reply_thread, std::this_thread::get_id());
}

// One worker runs its calls one at a time in the order sent, beside the other
// workers; closing the window waits for the running call and drops the rest.
TEST_F(BridgeTest, WorkersRunCallsInOrderAndStopWithTheWindow) {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> ran;
  auto bridge = std::make_shared<Bridge>(
      ui_.poster(), std::vector<CommandRoute>{{"gate", "a"}, {"after", "a"}, {"other", "b"}},
      [&](std::string_view name, const json&, const ChannelResolver&) -> krv::Result<ReplyJson> {
        std::unique_lock lock(mutex);
        // Waiting releases the mutex, which lets 'other' take it on worker b while 'gate' is held.
        // The time limit keeps a failing test from hanging.
        if (name == "gate") cv.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
        ran.emplace_back(name);
        return ReplyJson(nullptr);
      },
      nullptr);
  bridge->attach(&host_);
  int replies = 0;
  const auto count = [&](krv::Result<ReplyJson>) { ++replies; };
  bridge->receive({{"cmd", "gate"}}, count);
  bridge->receive({{"cmd", "after"}}, count);
  bridge->receive({{"cmd", "other"}}, count);
  // 'gate' is blocked and 'after' is queued behind it on worker a, so the first reply can only
  // come from 'other'.
  ASSERT_TRUE(ui_.run_until([&] { return replies == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, std::vector<std::string>{"other"}) << "'after' waits for 'gate' on its worker";
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(ui_.run_until([&] { return replies == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "gate", "after"}));

  // Both are reset without the lock because all three replies are in and no handler is running.
  open = false;
  ran.clear();
  bridge->receive({{"cmd", "gate"}}, count);
  bridge->receive({{"cmd", "after"}}, count);
  // detach() blocks the test thread, so another thread has to open the gate. The pause makes it
  // likely that 'gate' is already running by then.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  });
  bridge->detach();  // returns once 'gate' has ended
  opener.join();
  std::lock_guard lock(mutex);
  // One entry means 'gate' had started before the detach, none means it was dropped too. Two would
  // mean that 'after' ran.
  EXPECT_LE(ran.size(), 1u) << "a call not yet started ran after the window closed";
  bool refused = false;
  // The queue is not drained before the check, so the refusal has to be given inside receive()
  // itself.
  bridge->receive({{"cmd", "other"}}, [&](krv::Result<ReplyJson> r) { refused = !r.ok(); });
  EXPECT_TRUE(refused);
}

TEST_F(BridgeTest, RepliesAndRejections) {
  auto ok = call({{"cmd", "echo"}, {"args", {{"x", 1}}}});
  ASSERT_TRUE(ok.result.ok());
  EXPECT_EQ(ok.result.value(), json({{"x", 1}}));
  // Absent and null arguments both arrive as an empty object.
  EXPECT_EQ(call({{"cmd", "echo"}}).result.value(), json::object());
  EXPECT_EQ(call({{"cmd", "echo"}, {"args", nullptr}}).result.value(), json::object());
  // Only the top-level message reaches the page.
  EXPECT_EQ(call({{"cmd", "fail"}}).result.error().message(), "engine is already running");
  // Three echo calls and one fail call reached the handler. The count must still be 4 after the
  // rejected calls below.
  EXPECT_EQ(handled_, 4);

  const std::pair<json, std::string> rejected[] = {
      {{{"cmd", "nope"}}, "unknown command 'nope'"},
      {{{"cmd", "echo"}, {"args", 5}}, "arguments of 'echo' must be a JSON object"},
      {{{"cmd", "echo"}, {"args", json::array()}}, "arguments of 'echo' must be a JSON object"},
      {{{"cmd", 7}}, "malformed call: expected {cmd: string, args?: object}"},
      {json("echo"), "malformed call: expected {cmd: string, args?: object}"},
      {json(nullptr), "malformed call: expected {cmd: string, args?: object}"},
      {{{"cmd", "shell:maximize"}}, "shell service 'maximize' is not permitted"},
      {{{"cmd", "shell:set_size"}, {"args", {{"width", 10}}}}, "shell service 'set_size' is not permitted"},
      {{{"cmd", "shell:open_url"}}, "shell:open_url needs a string 'url'"},
      {{{"cmd", "shell:open_url"}, {"args", {{"url", "file:///etc/passwd"}}}},
       "refusing to open 'file:///etc/passwd': only http, https, mailto and tel addresses are opened"},
  };
  for (const auto& [message, text] : rejected) {
    auto out = call(message);
    ASSERT_FALSE(out.result.ok()) << message;
    EXPECT_EQ(out.result.error().message(), text) << message;
  }
  EXPECT_EQ(handled_, 4) << "a rejected call reached the handler";
  EXPECT_TRUE(host_.performed.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(BridgeTest, PermittedServicesReachTheWindowAndTheOpener) {
  for (const char* name :
       {"shell:minimize", "shell:start_dragging", "shell:toggle_maximize", "shell:close"}) {
    EXPECT_EQ(call({{"cmd", name}}).result.value(), json(nullptr)) << name;
  }
  EXPECT_EQ(host_.performed, (std::vector<Service>{Service::minimize, Service::start_dragging,
                                                   Service::toggle_maximize, Service::close}));
  EXPECT_TRUE(call({{"cmd", "shell:open_url"}, {"args", {{"url", "https://example.org/"}}}}).result.ok());
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/"});
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderAsDataThenTheChannelCloses) {
  // The number 7 is the page's id for the channel and comes back in each _emit(7,...) and in
  // _close(7).
  ASSERT_TRUE(call({{"cmd", "stream"}, {"args", {{"onMeter", {{"__calvane_channel", 7}}}}}}).result.ok());
  ASSERT_TRUE(channel_);
  std::thread producer([channel = channel_] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(channel->send({{"i", i}}));
    // Text that would end a script or break a JS string literal stays data,
    // and bytes that are not UTF-8 do not stop the stream.
    EXPECT_TRUE(channel->send({{"s", "</script>\u2028');x("}}));
    EXPECT_TRUE(channel->send({{"s", "caf\xe9"}}));
    // The keys are not in alphabetical order, so this also shows that they keep the order in which
    // they were written.
    EXPECT_TRUE(channel->send({{"input", 0.5}, {"output", nullptr}, {"bars", {1}}}));
  });
  // The producer is joined before the fixture's reference is dropped, so every send precedes the
  // close. Finding _close(7) then means the earlier messages have been delivered as well.
  producer.join();
  channel_.reset();
  ASSERT_TRUE(ui_.run_until([&] { return host_.scripts.find("_close(7)") != std::string::npos; }));

  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "c._emit(7,{\"i\":" + std::to_string(i) + "});";
  expected += R"(c._emit(7,{"s":"</script>\u2028');x("});)";
  expected += R"(c._emit(7,{"s":"caf\ufffd"});)";
  expected += R"(c._emit(7,{"input":0.5,"output":null,"bars":[1]});c._close(7);)";
  // Flushes may batch any number of messages; unwrap them.
  std::string got = host_.scripts;
  // Each flush wraps its batch in this function call. Removing every wrapper leaves the same text
  // whether the messages came in one batch or in many.
  for (const std::string wrapper : {"(function(c){if(!c)return;", "})(window.__calvane);"}) {
    for (auto pos = got.find(wrapper); pos != std::string::npos; pos = got.find(wrapper))
      got.erase(pos, wrapper.size());
  }
  EXPECT_EQ(got, expected);
}

TEST_F(BridgeTest, ChannelsDieWithTheirDocumentAndWindow) {
  // Null, a negative id, an id given as a string and an object without the expected key all yield
  // no channel.
  EXPECT_EQ(bridge_->resolve_channel(json(nullptr)), nullptr);
  EXPECT_EQ(bridge_->resolve_channel({{"__calvane_channel", -1}}), nullptr);
  EXPECT_EQ(bridge_->resolve_channel({{"__calvane_channel", "1"}}), nullptr);
  EXPECT_EQ(bridge_->resolve_channel({{"channel", 1}}), nullptr);

  auto before_reload = bridge_->resolve_channel({{"__calvane_channel", 1}});
  ASSERT_TRUE(before_reload);
  EXPECT_TRUE(before_reload->send(1));
  bridge_->new_document();
  EXPECT_FALSE(before_reload->send(2));
  // The new document uses id 1 again. The old channel must stay dead even though its id is valid
  // once more.
  auto after_reload = bridge_->resolve_channel({{"__calvane_channel", 1}});
  EXPECT_TRUE(after_reload->send(3));
  bridge_->detach();
  EXPECT_FALSE(after_reload->send(4));
  // Messages 1 and 3 were accepted but the queue has not been drained until now, so any delivery
  // still waiting runs after the detach and must produce no script.
  ui_.drain();  // nothing may reach a detached host
  EXPECT_EQ(host_.scripts, "");
}

}  // namespace
}  // namespace calvane::shell
