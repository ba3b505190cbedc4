// The sound-server connection against the real test server
// (scripts/audio-sandbox): events with the catalogue's names, the virtual
// microphone's creation, reuse and removal, and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/device_catalogue.h"
#include "audio/sound_server.h"
#include "audio/tests/sandbox.h"

namespace calvane::audio {
namespace {

using namespace std::chrono_literals;
using testing::AudioSandbox;
using Subject = ServerEvent::Subject;

// Collects events from the loop's thread; the test thread waits for one.
class EventLog {
 public:
  // The returned callback holds a bare pointer to this log, so the log must outlive the watch
  // using it. The tests declare the log first, so that the watch is destroyed before it.
  ServerEventCallback callback() {
    return [this](const ServerEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      changed_.notify_all();
    };
  }

  // The `nth` event matching `match`, waiting up to ten seconds.
  std::optional<ServerEvent> wait_for(const std::function<bool(const ServerEvent&)>& match, int nth = 1) {
    // The whole log is searched anew on each wake, from the first event, so an event that arrived
    // before the call counts too. `nth` therefore counts from the start of the log, not from the
    // call: 2 means the second match ever recorded. On timeout the result is empty.
    std::unique_lock lock(mutex_);
    std::optional<ServerEvent> found;
    changed_.wait_for(lock, 10s, [&] {
      int n = 0;
      for (const auto& e : events_)
        if (match(e) && ++n == nth) return found = e, true;
      return false;
    });
    return found;
  }

  // Returns a copy, so the caller can walk it without the lock while the loop's thread goes on
  // appending.
  std::vector<ServerEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Guards `events_`, which the loop's thread appends to and the test thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServerEvent> events_;
};

std::function<bool(const ServerEvent&)> device(ServerChange change, Direction direction,
                                               const std::string& name) {
  // Captures by value: the matcher outlives this call, and a reference to `name` could dangle when
  // the caller passed a literal.
  return [=](const ServerEvent& e) {
    return e.subject == Subject::device && e.change == change && e.direction == direction && e.device == name;
  };
}

// Fails the test on a non-zero exit but still returns the output. Trailing newlines and spaces are
// cut so that the module index printed by load-module can be pasted straight into an unload-module
// command.
std::string pactl(const std::string& args) {
  int status = 0;
  std::string out = AudioSandbox::run("pactl " + args, &status);
  EXPECT_EQ(status, 0) << "pactl " << args;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Takes a fresh listing on each call, and the device must match in name and kind and be flagged
// virtual. A failed listing is reported as a test failure and then counts as not listed.
bool listed(const std::string& name, const std::string& kind) {
  auto devices = list_devices(*make_system_host());
  EXPECT_TRUE(devices) << devices.error().message();
  return devices && std::any_of(devices->begin(), devices->end(), [&](const AudioDevice& d) {
           return d.name == name && d.kind == kind && d.is_virtual;
         });
}

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioSandbox::start();
    auto s = connect_sound_server();
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(s.value());
  }
  // The server process is kept between tests, so a virtual microphone left behind would make the
  // next test find a pair where it expects to create one. `server` is null when SetUp failed to
  // connect.
  void TearDown() override {
    if (server && server->connected()) (void)server->remove_virtual_microphone();
  }

  std::shared_ptr<SoundServer> server;
};

TEST_F(SoundServerTest, DevicesComingAndGoingAreReportedByTheCatalogueName) {
  EventLog log;
  auto watch = server->watch(log.callback());
  ASSERT_TRUE(watch) << watch.error().message();

  // The name passes through two parsers. The shell strips the backslashes and leaves the inner
  // quotes, so the module receives sink_properties='device.description="USB Headset"' and keeps
  // the space in the name.
  const std::string sink_module = pactl(
      "load-module module-null-sink sink_name=plugged sink_properties=\\'device.description=\\\"USB Headset\\\"\\'");
  auto added = log.wait_for(device(ServerChange::added, Direction::output, "USB Headset"));
  ASSERT_TRUE(added);
  // A null sink brings a monitor source with it, so one module load gives two added events, an
  // output and an input.
  EXPECT_TRUE(log.wait_for(device(ServerChange::added, Direction::input, "Monitor of USB Headset")));

  pactl("unload-module " + sink_module);
  EXPECT_TRUE(log.wait_for(device(ServerChange::removed, Direction::output, "USB Headset")));
  EXPECT_TRUE(log.wait_for(device(ServerChange::removed, Direction::input, "Monitor of USB Headset")));

  pactl("set-default-sink calvane_cable");
  pactl("set-default-sink calvane_speakers");
  EXPECT_TRUE(log.wait_for([](const ServerEvent& e) { return e.subject == Subject::defaults; }, 2));

  // Volume and the like are not changes anyone re-lists for. The server
  // reports in order: once a device plugged after them is in, whatever they
  // gave has arrived. The second default change may still be on its way, so
  // it is not counted.
  const auto counted = [&] {
    // Matching the end of the name leaves out both of the marker's devices, "Marker" and "Monitor
    // of Marker".
    return std::ranges::count_if(log.events(), [](const ServerEvent& e) {
      return e.subject != Subject::defaults && !e.device.ends_with("Marker");
    });
  };
  const auto before = counted();
  pactl("set-sink-volume calvane_speakers 50%");
  pactl("set-sink-volume calvane_speakers 100%");
  const std::string marker =
      pactl("load-module module-null-sink sink_name=marker sink_properties=device.description=Marker");
  EXPECT_TRUE(log.wait_for(device(ServerChange::added, Direction::output, "Marker")));
  EXPECT_EQ(counted(), before);
  pactl("unload-module " + marker);
}

TEST_F(SoundServerTest, AStreamMovedToAnotherDeviceIsReportedWithItsProcess) {
  EventLog log;
  auto watch = server->watch(log.callback());
  ASSERT_TRUE(watch);

  // A player that runs until killed, on the cable.
  const std::string pid =
      AudioSandbox::run("pacat --playback --device=calvane_cable </dev/zero >/dev/null 2>&1 & echo $!");
  // Only the pid is printed, since the player's own output goes to /dev/null; stol stops at the
  // newline after it.
  const long player = std::stol(pid);
  // The stream's index isn't known yet, so the first match goes by process id. The index found
  // here then identifies the stream for the move and the removal.
  auto started = log.wait_for([&](const ServerEvent& e) {
    return e.subject == Subject::stream && e.change == ServerChange::added && e.process_id == player;
  });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->direction, Direction::output);
  EXPECT_EQ(started->device, "CABLE Input (VB-Audio Virtual Cable)");

  pactl("move-sink-input " + std::to_string(started->index) + " calvane_speakers");
  auto moved = log.wait_for([&](const ServerEvent& e) {
    return e.subject == Subject::stream && e.change == ServerChange::changed && e.index == started->index;
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->device, "Speakers (Realtek High Definition Audio)");
  EXPECT_EQ(moved->process_id, player);

  ::kill(static_cast<pid_t>(player), SIGTERM);
  EXPECT_TRUE(log.wait_for([&](const ServerEvent& e) {
    return e.subject == Subject::stream && e.change == ServerChange::removed && e.index == started->index;
  }));
}

TEST_F(SoundServerTest, AWatchEndedInsideItsCallbackHearsNoMore) {
  std::unique_ptr<ServerWatch> self;
  // Atomic because the callback runs on the loop's thread while the test thread reads the count.
  std::atomic<int> calls{0};
  auto w = server->watch([&](const ServerEvent&) {
    ++calls;
    // Destroys the watch from within its own callback, the case under test.
    self.reset();
  });
  ASSERT_TRUE(w);
  self = std::move(w.value());
  EventLog log;
  // A second watch proves that both default changes were delivered. Without it, a count of 1 could
  // just mean that the second event had not arrived yet.
  auto other = server->watch(log.callback());
  ASSERT_TRUE(other);

  pactl("set-default-sink calvane_cable");
  pactl("set-default-sink calvane_speakers");
  ASSERT_TRUE(log.wait_for([](const ServerEvent& e) { return e.subject == Subject::defaults; }, 2));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SoundServerTest, TheVirtualMicrophoneIsMadeOnceAndListedAsVirtual) {
  auto made = server->create_virtual_microphone();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->output, "Calvane Cable Input");
  EXPECT_EQ(made->input, "Calvane Virtual Microphone");
  EXPECT_TRUE(listed(made->output, "output"));
  EXPECT_TRUE(listed(made->input, "input"));
  // The short listing separates its fields with tabs: the sink's name, its module, then its sample
  // format.
  EXPECT_NE(pactl("list short sinks").find(made->sink_id + "\tmodule-null-sink.c\tfloat32le 1ch 48000Hz"),
            std::string::npos);

  // Again, and from a later run with a connection of its own: the same pair.
  auto again = server->create_virtual_microphone();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  auto later = connect_sound_server();
  ASSERT_TRUE(later);
  auto found = later.value()->create_virtual_microphone();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->created);
  EXPECT_EQ(found->sink_id, made->sink_id);
  EXPECT_EQ(found->source_id, made->source_id);
  // Counts the module lines that mention the sink's id: the null sink's and that of the microphone
  // built on it. A duplicate pair would raise the number.
  EXPECT_EQ(pactl("list short modules | grep -c " + made->sink_id), "2");

  auto removed = server->remove_virtual_microphone();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(listed(made->input, "input"));
  // Removing when there is nothing to remove succeeds with 0; it is not an error.
  auto none_left = server->remove_virtual_microphone();
  ASSERT_TRUE(none_left);
  EXPECT_EQ(*none_left, 0);

  // Ours by the mark, not by the name: a pair made under other names (an
  // older version's) is found, and a device merely called so is not ours.
  VirtualMicrophoneSpec older;
  older.output = "Old Cable Input";
  older.input = "Old Virtual Microphone";
  older.sink_id = "old_cable";
  older.source_id = "old_microphone";
  ASSERT_TRUE(server->create_virtual_microphone(older));
  auto found_older = server->create_virtual_microphone();
  ASSERT_TRUE(found_older);
  EXPECT_FALSE(found_older->created);
  EXPECT_EQ(found_older->output, "Old Cable Input");
  ASSERT_TRUE(server->remove_virtual_microphone());
  const std::string lookalike = pactl(
      "load-module module-null-sink sink_name=calvane_cable_input sink_properties=\\'device.description=\\\"Calvane Cable Input\\\"\\'");
  auto beside = server->create_virtual_microphone();
  // Unloaded before the assertions, so that a failing one can't leave the lookalike on the server
  // for later tests.
  pactl("unload-module " + lookalike);
  ASSERT_TRUE(beside);
  EXPECT_TRUE(beside->created);
}

TEST_F(SoundServerTest, WhatIsMissingOfAPairIsMadeAndAFailureLeavesNothing) {
  auto made = server->create_virtual_microphone();
  ASSERT_TRUE(made);
  // A pair left half-made: the microphone gone, the sink still there.
  pactl("unload-module $(pactl list short modules | grep module-remap-source | grep " + made->source_id +
        " | cut -f1)");
  auto mended = server->create_virtual_microphone();
  ASSERT_TRUE(mended) << mended.error().message();
  // `created` is true even when only one half had to be made; the unchanged sink id shows that the
  // surviving sink was reused.
  EXPECT_TRUE(mended->created);
  EXPECT_EQ(mended->sink_id, made->sink_id);
  EXPECT_TRUE(listed(mended->input, "input"));
  ASSERT_TRUE(server->remove_virtual_microphone());

  // The microphone refused after its sink was made: the sink goes too.
  const std::string modules = pactl("list short modules");
  VirtualMicrophoneSpec bad;
  // The space makes the source's name invalid while the sink's settings keep their defaults, so
  // the failure comes at the second step.
  bad.source_id = "two words";
  auto failed = server->create_virtual_microphone(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("the sound server refused to create the virtual microphone (", 0),
            0u)
      << failed.error().message();
  EXPECT_EQ(pactl("list short modules"), modules);

  VirtualMicrophoneSpec quoted;
  // A bare quote would end the quoted name early and let the rest be read as another module
  // argument, so the call must fail without loading anything.
  quoted.input = "Mic \" injected=1";
  auto rejected = server->create_virtual_microphone(quoted);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(pactl("list short modules"), modules);
}

TEST(SoundServerErrors, NoServerAndALostServerAreToldApart) {
  AudioSandbox::start();
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  // The variable is put back before the first assertion, so a failure doesn't leave later tests
  // pointing at a missing socket.
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + AudioSandbox::dir() + "/no-such-socket").c_str(), 1);
  auto none = connect_sound_server();
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("cannot connect to the sound server (", 0), 0u)
      << none.error().message();

  auto server = connect_sound_server();
  ASSERT_TRUE(server);
  EventLog log;
  auto watch = server.value()->watch(log.callback());
  ASSERT_TRUE(watch);
  AudioSandbox::stop();
  EXPECT_TRUE(log.wait_for([](const ServerEvent& e) { return e.subject == Subject::lost; }));
  EXPECT_FALSE(server.value()->connected());
  auto after = server.value()->create_virtual_microphone();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the connection to the sound server was lost");
  // The server was stopped on purpose; later tests get a running one again.
  AudioSandbox::start();
}

// A server past its client limit turns new connections away until a client
// leaves: the connection is asked for again a few times, and when the server
// stays full the error says it refused.
TEST(SoundServerErrors, ABusyServerIsAskedAgainAndTheErrorSaysItRefused) {
  AudioSandbox::start();
  // The log is reread from the top and covers earlier refusals as well, so callers compare against
  // a count taken beforehand.
  const auto refusals = [] {
    std::ifstream log(AudioSandbox::dir() + "/pulse.log");
    int n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find("Too many connections") != std::string::npos;
    return n;
  };
  // Past its client limit, not merely slow to accept.
  const auto full = [] {
    // The order of the redirections matters: standard error goes to the captured output first, and
    // only then is standard output discarded.
    return AudioSandbox::run("pactl info 2>&1 >/dev/null").find("Connection terminated") != std::string::npos;
  };
  // Clients that stay until killed, added until the server takes no more;
  // those it turns away end by themselves.
  struct Holders : std::vector<pid_t> {
    // Kills the clients also when an assertion returns from the test early.
    ~Holders() {
      for (pid_t pid : *this) ::kill(pid, SIGKILL);
    }
  } holders;
  // Eight clients a round for at most 40 rounds, so 320 at the most. The wait after each round
  // gives the new clients up to a second to connect before more are added.
  for (int round = 0; round < 40 && !full(); ++round) {
    std::istringstream pids(
        AudioSandbox::run("for i in $(seq 8); do pactl subscribe >/dev/null 2>&1 & echo $!; done"));
    for (pid_t pid = 0; pids >> pid;) holders.push_back(pid);
    testing::wait_until(full, 1s);
  }
  ASSERT_TRUE(full()) << "the server fills up";

  // The case where nobody leaves comes first, as it keeps the server full for the second one.
  for (const bool one_leaves : {false, true}) {
    const int before = refusals();
    // Runs on its own thread because the call keeps retrying while this thread watches the log and
    // frees a place.
    auto connecting = std::async(std::launch::async, [] { return connect_sound_server(); });
    // Waits for a refusal newer than `before`, so the client is killed between attempts and
    // success has to come from a retry.
    ASSERT_TRUE(testing::wait_until([&] { return refusals() > before; }, 10s)) << "the server refused";
    if (one_leaves) {
      // Some holders were turned away and have already ended. Signal 0 only tests whether a
      // process exists, so this picks one still running.
      auto alive = std::find_if(holders.begin(), holders.end(), [](pid_t p) { return ::kill(p, 0) == 0; });
      ASSERT_NE(alive, holders.end());
      ::kill(*alive, SIGKILL);
    }
    auto server = connecting.get();
    if (one_leaves) {
      EXPECT_TRUE(server) << server.error().message();
    } else {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message(),
                "cannot connect to the sound server (the server refused the connection 6 times: Connection "
                "terminated)");
    }
  }
  for (pid_t pid : holders) ::kill(pid, SIGKILL);
  // Emptied so that the destructor doesn't signal the same pids again, when they may belong to
  // other processes.
  holders.clear();
  // The server needs time to notice that the clients are gone; waiting here keeps the next test
  // from meeting a full server.
  EXPECT_TRUE(testing::wait_until(
      [] { return AudioSandbox::run("pactl info >/dev/null 2>&1; echo $?") == "0\n"; }, 10s));
}

}  // namespace
}  // namespace calvane::audio
