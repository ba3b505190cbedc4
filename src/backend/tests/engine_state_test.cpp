// The engine as the commands hold it: an engine that stops by itself, and the
// scheduling of the threads it starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/testing/fake_host.h"
#include "backend/state.h"
#include "dsp/testing/fake_models.h"

namespace calvane {
namespace {

using namespace std::chrono_literals;
using audio::Direction;

// Runs the engine through AppState against a fake audio host and a fake model factory, so faults
// and input can be injected without hardware. Rig wires these together, and a CapturingChannel
// takes the place of the page, storing what the engine's threads send under a mutex. Since that
// work happens on other threads, the tests poll with wait_until rather than assume an effect is
// immediate. One test floods a stream with errors and follows the stop and restart; the other
// inspects the scheduling policy of the process's live threads.
struct CapturingChannel : MeterChannel {
  bool send(ChannelMessage message) override {
    std::lock_guard lock(mutex);
    // Converting to plain json sorts the keys, so text compared with dump() follows alphabetical
    // order, not the order the sender wrote.
    messages.push_back(nlohmann::json(message));
    return true;
  }
  // Meter frames carry no "event" key, so this leaves only the notices. It returns copies, which
  // the caller can read without the lock.
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (const auto& m : messages)
      if (m.contains("event")) out.push_back(m);
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  std::mutex mutex;
  std::vector<nlohmann::json> messages;
};

struct Rig {
  Rig() {
    host->devices_spec = {audio::testing::fake_input("Mic"), audio::testing::fake_output("Cable")};
    host->default_input = 0;
    host->default_output = 1;
    state.emplace(audio::EngineServices{host, factory.factory(), [](std::string_view) {}, {}});
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline catches a condition that came true during the final sleep.
    return done();
  }
  std::shared_ptr<audio::testing::FakeHost> host = std::make_shared<audio::testing::FakeHost>();
  dsp::testing::CountingFactory factory;
  std::shared_ptr<CapturingChannel> channel = std::make_shared<CapturingChannel>();
  // Declared last so that it is destroyed first, while the host and factory it was built from
  // still exist.
  std::optional<AppState> state;
};

TEST(EngineState, AStreamFaultStopsTheEngineAndTellsThePageWhy) {
  Rig rig;
  ASSERT_TRUE(rig.state->start_engine({}, rig.channel).ok());
  ASSERT_TRUE(rig.wait_until([&] { return rig.channel->count() > 0; })) << "meter frames flow";
  // A dead connection: the library reports the same failure over and over.
  auto output = rig.host->stream(Direction::output);
  for (int i = 0; i < 20000; ++i) output->raise_error("Connection terminated");
  ASSERT_TRUE(rig.wait_until([&] { return !rig.state->engine_running(); })) << "stops within a second or two";
  EXPECT_EQ(rig.host->live_streams(), 0u);
  const auto events = rig.channel->events();
  // Thousands of identical errors must collapse into a single notice.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(),
            R"({"event":"engine_stopped","reason":"output stream error: Connection terminated"})");
  EXPECT_EQ(rig.state->engine_fault(), "output stream error: Connection terminated");

  // Once the device is back, a start works and the old reason is gone.
  ASSERT_TRUE(rig.state->start_engine({}, std::make_shared<CapturingChannel>()).ok());
  EXPECT_TRUE(rig.state->engine_running());
  EXPECT_EQ(rig.state->engine_fault(), "");
  rig.state->stop_engine();
  EXPECT_EQ(rig.state->engine_fault(), "") << "a requested stop is no fault";
}

std::vector<pid_t> threads_of_this_process() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    ::closedir(d);
  }
  return out;
}

TEST(EngineState, OnlyTheEngineThreadRunsAtRealtimePriority) {
  Rig rig;
  rig.factory.nan_hops = {0};  // the first model is rebuilt on a thread of its own
  rig.factory.fail_from = 2;
  ASSERT_TRUE(rig.state->start_engine({}, rig.channel).ok());
  auto input = rig.host->stream(Direction::input);
  for (int i = 0; i < 20; ++i) {
    input->deliver(std::vector<float>(480, 0.1f));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(rig.wait_until([&] { return rig.channel->count() > 2; }));
  int realtime = 0;
  // Scan before stop_engine(), while the engine's threads still exist. A thread that exits in
  // mid-scan yields -1, which does not count.
  for (pid_t tid : threads_of_this_process())
    if (::sched_getscheduler(tid) == SCHED_RR) ++realtime;
  rig.state->stop_engine();
  if (realtime == 0) GTEST_SKIP() << "the system grants no real-time scheduling here";
  EXPECT_EQ(realtime, 1) << "the meter forwarder or another helper inherited the engine's priority";
}

}  // namespace
}  // namespace calvane
