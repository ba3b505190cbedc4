// The engine against a real PulseAudio server (scripts/audio-sandbox): device
// listing, a signal through the engine, the round-trip delay, the meter, and
// the start errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/tests/sandbox.h"
#include "backend/commands.h"
#include "backend/state.h"

namespace calvane {
namespace {

using namespace std::chrono_literals;
using audio::testing::AudioSandbox;
using audio::testing::wait_until;
using nlohmann::json;

constexpr int RATE = 48000;
const std::string MIC = "Microphone (Test Input)";
const std::string CABLE = "CABLE Input (VB-Audio Virtual Cable)";
const std::string FEED = "Test Input Feed";

struct CapturingChannel : MeterChannel {
  bool send(ChannelMessage message) override {
    std::lock_guard lock(mutex);
    frames.push_back(json(message));
    arrived.notify_all();
    return true;
  }
  // Waits up to `limit` for a frame that `match` accepts.
  bool wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return std::any_of(frames.begin(), frames.end(), match); });
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json> frames;
};

bool is_meter_frame(const json& frame) { return frame.contains("bars"); }

// Inside the sandbox folder, which its stop removes.
std::string tmp_path(const std::string& name) { return AudioSandbox::dir() + "/" + name; }

void write_wav(const std::string& path, const std::vector<float>& samples) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(RATE);
  u32(RATE * 4);
  u16(4);
  u16(32);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

std::vector<float> read_raw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::size_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Records `source` (mono float at 48 kHz) into `path` in the background; once
// constructed, it records.
class Recorder {
 public:
  Recorder(const std::string& source, const std::string& path) : path_(path) {
    pid_ = std::stoi(AudioSandbox::run("parec --device=" + source +
                                       " --format=float32le --channels=1 --rate=48000 --latency-msec=10 > " +
                                       path + " 2>/dev/null & echo $!"));
    EXPECT_TRUE(wait_until([&] { return samples() > 0; }, 10s)) << "the recorder records";
  }
  std::size_t samples() const { return file_size(path_) / 4; }
  // Waits until `n` more samples than now are recorded: audio that has
  // reached the source by now is in the recording then.
  void record_on(std::size_t n) {
    const std::size_t until = samples() + n;
    EXPECT_TRUE(wait_until([&] { return samples() >= until; }, 10s)) << "the recorder goes on recording";
  }
  std::vector<float> stop() {
    ::kill(pid_, SIGTERM);
    wait_until([&] { return ::kill(pid_, 0) != 0; }, 2s);
    return read_raw(path_);
  }

 private:
  std::string path_;
  int pid_ = 0;
};

void play_into_microphone(const std::vector<float>& signal, const std::string& name) {
  const std::string path = tmp_path(name + ".wav");
  write_wav(path, signal);
  int status = 0;
  AudioSandbox::run("paplay --device=calvane_mic_feed " + path, &status);
  ASSERT_EQ(status, 0);
}

// Band-limited noise (two-pole low-pass at 1 kHz): an unambiguous correlation
// peak, smooth enough for linear interpolation and for a window that the
// drift control stretches by a sample or two.
std::vector<float> test_signal(std::size_t n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const double w = 2 * std::numbers::pi * 1000.0 / RATE, q = std::sqrt(0.5);
  const double alpha = std::sin(w) / (2 * q), cw = std::cos(w), a0 = 1 + alpha;
  const double b0 = (1 - cw) / 2 / a0, b1 = (1 - cw) / a0, b2 = b0, a1 = -2 * cw / a0, a2 = (1 - alpha) / a0;
  std::vector<float> out(n);
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, peak = 0;
  for (auto& s : out) {
    const double x = u(rng);
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    s = static_cast<float>(y);
    peak = std::max(peak, std::abs(y));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float fade = std::min({1.0f, static_cast<float>(i) / 480.0f, static_cast<float>(n - i) / 480.0f});
    out[i] = out[i] / static_cast<float>(peak) * 0.5f * fade;
  }
  return out;
}

double correlation(const float* a, const float* b, std::size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Best lag of `src[off, off+n)` within `rec` for lags in [lo, hi].
std::pair<long, double> best_lag(const std::vector<float>& src, std::size_t off, std::size_t n,
                                 const std::vector<float>& rec, long lo, long hi) {
  std::pair<long, double> best{lo, -1.0};
  for (long lag = lo; lag <= hi; ++lag) {
    const long start = static_cast<long>(off) + lag;
    if (start < 0 || static_cast<std::size_t>(start) + n > rec.size()) continue;
    const double c = correlation(src.data() + off, rec.data() + start, n);
    if (c > best.second) best = {lag, c};
  }
  return best;
}

class PulseEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AudioSandbox::start(); }
  static void TearDownTestSuite() { AudioSandbox::stop(); }

  krv::Result<nlohmann::ordered_json> call(std::string_view name, json args = json::object()) {
    return invoke_command(state, name, args, [&](const json&) { return channel; });
  }
  krv::Result<nlohmann::ordered_json> start(std::optional<std::string> in, std::optional<std::string> out) {
    return call("start_engine", {{"input", in ? json(*in) : json(nullptr)},
                                 {"output", out ? json(*out) : json(nullptr)},
                                 {"denoise", true},
                                 {"onMeter", "channel"}});
  }
  static std::string streams_on_server() {
    // The microphone's remapping is the server's own stream, always there.
    return AudioSandbox::run(
        "pactl list short sink-inputs; pactl list short source-outputs | grep -v module-remap-source");
  }

  // The engine's own path without a model, so that signal and timing are the
  // engine's alone; the headless tool's test below runs the real model.
  static audio::EngineServices without_model() {
    auto services = audio::system_services();
    services.make_denoiser = nullptr;
    return services;
  }

  std::shared_ptr<CapturingChannel> channel = std::make_shared<CapturingChannel>();
  AppState state{without_model()};
};

TEST_F(PulseEngine, ListsTheServersDevicesByDescription) {
  auto list = call("list_audio_devices");
  ASSERT_TRUE(list.ok());
  auto find = [&](const std::string& name, const std::string& kind) -> json {
    for (const auto& d : *list)
      if (d["name"] == name && d["kind"] == kind) return json::parse(d.dump());
    return nullptr;
  };
  const std::tuple<std::string, std::string, bool, bool> expected[] = {
      {MIC, "input", false, true},    {"Monitor of " + CABLE, "input", true, false},
      {CABLE, "output", true, false}, {"Speakers (Realtek High Definition Audio)", "output", false, true},
      {FEED, "output", false, false},
  };
  for (const auto& [name, kind, is_virtual, is_default] : expected) {
    const json d = find(name, kind);
    ASSERT_FALSE(d.is_null()) << name << " " << kind;
    EXPECT_EQ(d["is_virtual"], is_virtual) << name;
    EXPECT_EQ(d["is_default"], is_default) << name;
  }
  EXPECT_EQ(list->front().dump().rfind(R"({"name":)", 0), 0u);

  // The headless tool prints the same listing.
  int status = 0;
  const json cli =
      json::parse(AudioSandbox::run(std::string(CALVANE_BINARY_DIR) + "/calvane-cli devices", &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cli, json::parse(list->dump()));
}

// Listings on several threads while engines start and stop must neither
// hang, crash nor come back short.
TEST_F(PulseEngine, ConcurrentListingsWhileEnginesStartAndStop) {
  constexpr int LISTERS = 4, LISTINGS = 8, STARTS = 4;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> listers;
  for (int t = 0; t < LISTERS; ++t)
    listers.emplace_back([&] {
      for (int i = 0; i < LISTINGS; ++i) {
        auto list = call("list_audio_devices");
        if (!list) {
          ++failed;
          continue;
        }
        bool mic = false, cable = false;
        for (const auto& d : *list) {
          mic = mic || (d["name"] == MIC && d["kind"] == "input");
          cable = cable || (d["name"] == CABLE && d["kind"] == "output");
        }
        if (!mic || !cable) ++wrong;
      }
    });
  for (int i = 0; i < STARTS; ++i) {
    auto started = start(MIC, CABLE);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    ASSERT_TRUE(call("stop_engine").ok());
  }
  for (auto& t : listers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "a listing that succeeded left out a device";
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(streams_on_server(), "");
}

struct WindowMatch {
  std::size_t good = 0, total = 0;
  double median_gain = 0.0;
  std::string trace;  // window:lag:correlation
};

// Coarse alignment on the onset, then windows of 10 ms each matched around
// the previous lag (the drift control stretches time by up to 0.5 %); a
// dropout shifts the lag, so a lost window searches wider.
WindowMatch match_windows(const std::vector<float>& src, const std::vector<float>& rec) {
  WindowMatch m;
  const auto onset = [](const std::vector<float>& v) {
    return static_cast<long>(std::find_if(v.begin(), v.end(), [](float x) { return std::abs(x) > 0.05f; }) -
                             v.begin());
  };
  if (static_cast<std::size_t>(onset(rec)) + src.size() / 2 > rec.size()) return m;
  long lag = onset(rec) - onset(src);
  lag = best_lag(src, 0, 4800, rec, lag - 480, lag + 480).first;
  constexpr std::size_t W = 480;
  std::vector<double> gains;
  for (std::size_t off = 0; off + W <= src.size(); off += W, ++m.total) {
    auto [l, c] = best_lag(src, off, W, rec, lag - 8, lag + 8);
    if (c < 0.95) std::tie(l, c) = best_lag(src, off, W, rec, lag - 4800, lag + 4800);
    m.trace += " " + std::to_string(off / W) + ":" + std::to_string(l) + ":" + std::to_string(c).substr(0, 5);
    if (c < 0.95) continue;
    ++m.good;
    lag = l;
    double ss = 0, rr = 0;
    for (std::size_t i = 0; i < W; ++i) {
      const float r = rec[off + static_cast<std::size_t>(l) + i];
      ss += src[off + i] * src[off + i], rr += r * r;
    }
    gains.push_back(std::sqrt(rr / ss));
  }
  if (!gains.empty()) {
    std::nth_element(gains.begin(), gains.begin() + static_cast<long>(gains.size() / 2), gains.end());
    m.median_gain = gains[gains.size() / 2];
  }
  return m;
}

TEST_F(PulseEngine, SignalCrossesTheEngineIntactWithMeterFrames) {
  const auto src = test_signal(2 * RATE);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(MIC, CABLE).ok());
  Recorder recorder("calvane_cable.monitor", tmp_path("cable.raw"));
  play_into_microphone(src, "noise");
  // The signal is in the microphone; its tail crosses the engine (under
  // 100 ms) into the recording.
  recorder.record_on(RATE * 3 / 10);
  const auto rec = recorder.stop();
  ASSERT_TRUE(call("stop_engine").ok());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(streams_on_server(), "") << "no stream is left open after the stop";
  const WindowMatch m = match_windows(src, rec);
  ASSERT_GT(m.total, 0u) << "nothing arrived";
  EXPECT_GE(m.good, m.total * 9 / 10) << m.good << " of " << m.total << " windows arrived intact:" << m.trace;
  EXPECT_NEAR(m.median_gain, 1.0, 0.1) << "passthrough keeps the level";

  std::lock_guard lock(channel->mutex);
  const auto& frames = channel->frames;
  EXPECT_GE(frames.size(), static_cast<std::size_t>(seconds * 15));
  EXPECT_LE(frames.size(), static_cast<std::size_t>(seconds * 31));
  float loudest_in = 0, loudest_out = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(f["bars"].size(), 48u);
    for (const auto& b : f["bars"]) ASSERT_TRUE(b.get<float>() >= 0.0f && b.get<float>() <= 1.0f);
    loudest_in = std::max(loudest_in, f["input"].get<float>());
    loudest_out = std::max(loudest_out, f["output"].get<float>());
  }
  // The signal's RMS is about 0.12.
  EXPECT_GT(loudest_in, 0.05f);
  EXPECT_LT(loudest_in, 0.5f);
  EXPECT_GT(loudest_out, 0.05f);
  EXPECT_LT(loudest_out, 0.5f);
}

// The engine plays into the sink that feeds the microphone: one click comes
// back again and again, once per trip through the engine. Returns the trip in
// milliseconds, or a negative value when no echo was found.
double measure_round_trip() {
  std::vector<float> click(480);
  for (std::size_t i = 0; i < click.size(); ++i)
    click[i] =
        0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / RATE) *
                                  std::sin(std::numbers::pi * static_cast<double>(i) / 480.0));
  Recorder recorder("calvane_mic_feed.monitor", tmp_path("loop.raw"));
  play_into_microphone(click, "click");
  recorder.record_on(RATE * 6 / 10);  // the click and its echoes for half a second
  const auto rec = recorder.stop();
  const auto first = static_cast<std::size_t>(
      std::find_if(rec.begin(), rec.end(), [](float x) { return std::abs(x) > 0.1f; }) - rec.begin());
  if (first + RATE / 2 > rec.size()) return -1.0;
  const std::size_t start_at = first > 48 ? first - 48 : 0;
  // The trip is the lag, between 30 and 300 ms, at which the click recurs best.
  const auto lag = best_lag(rec, start_at, 960, rec, RATE * 30 / 1000, RATE * 300 / 1000);
  if (lag.second < 0.9) return -1.0;
  return 1000.0 * static_cast<double>(lag.first) / RATE;
}

TEST_F(PulseEngine, RoundTripDelayIsThePrefillPlusTheBuffers) {
  // 60 ms of prefill, which the output's own two 10 ms buffers count in at
  // their fullest (the server plays from them while they refill), and the
  // 10 ms input buffer.
  ASSERT_TRUE(start(MIC, FEED).ok());
  const double delay_ms = measure_round_trip();
  ASSERT_TRUE(call("stop_engine").ok());
  std::printf("round trip through the engine: %.1f ms\n", delay_ms);
  EXPECT_GE(delay_ms, 50.0);
  EXPECT_LE(delay_ms, 100.0);
}

TEST_F(PulseEngine, HeadlessToolRunsUntilTimeOrSignal) {
  const std::string cli = std::string(CALVANE_BINARY_DIR) + "/calvane-cli";
  const std::string err = tmp_path("cli.err");
  auto read_file = [](const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  int status = -1;
  const std::string out = AudioSandbox::run(
      cli + " run --input '" + MIC + "' --output '" + CABLE + "' --seconds 3 --meter 2>" + err, &status);
  EXPECT_EQ(status, 0);
  std::istringstream lines(out);
  std::size_t frames = 0;
  for (std::string line; std::getline(lines, line); ++frames)
    ASSERT_EQ(json::parse(line)["bars"].size(), 48u) << line;
  EXPECT_GE(frames, 10u);
  // The model loads on the engine thread before the first turn (and meter
  // frame); a statistics line may follow its ready line.
  EXPECT_TRUE(read_file(err).starts_with("[denoiser] KVN3 ready: hop=480 fft=960 sr=48000 lookahead=2\n"))
      << read_file(err);

  AudioSandbox::run(cli + " run --input Nope 2>" + err, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(err), "calvane-cli: input 'Nope' not found\n");

  // SIGINT stops a run without a time limit, cleanly.
  const int pid = std::stoi(AudioSandbox::run(cli + " run >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(wait_until([] { return !streams_on_server().empty(); }, 10s)) << "the run opens its streams";
  ::kill(pid, SIGINT);
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s));
  EXPECT_EQ(streams_on_server(), "");
}

// calvane-cli run as a child whose standard error is `err_fd`.
class CliRun {
 public:
  CliRun(const std::vector<std::string>& args, int err_fd, const std::string& out_path) {
    std::vector<std::string> argv{std::string(CALVANE_BINARY_DIR) + "/calvane-cli", "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CliRun() {
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when the process is still running after `limit`.
  int wait(std::chrono::milliseconds limit) {
    wait_until(
        [&] {
          int raw = 0;
          if (status_ < 0 && ::waitpid(pid_, &raw, WNOHANG) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return status_ >= 0;
        },
        limit);
    return status_;
  }
  pid_t pid() const { return pid_; }
  // Resident memory and CPU time so far (ticks), from /proc.
  std::pair<long, long> rss_kb_and_cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
    if (f.size() < 22) return {0, 0};
    return {std::stol(f[21]) * 4, std::stol(f[11]) + std::stol(f[12])};
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
};

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The run has built its model and turns: its ready line is in `err`.
bool model_ready(const std::string& err) {
  return wait_until([&] { return read_text(err).find("[denoiser] KVN3 ready") != std::string::npos; }, 20s);
}

TEST_F(PulseEngine, ServerKilledMidRunEndsTheRunCleanlyAndAStartWorksOnceItIsBack) {
  const std::string err = tmp_path("killed.err");
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  CliRun run({"--input", MIC, "--output", CABLE}, fd, tmp_path("killed.out"));
  ::close(fd);
  ASSERT_TRUE(model_ready(err)) << read_text(err);
  ASSERT_EQ(run.wait(0ms), -1) << read_text(err);
  const auto before = run.rss_kb_and_cpu_ticks();
  AudioSandbox::run("kill -9 $(cat " + AudioSandbox::dir() + "/runtime/pulse/pid)");
  const auto killed = std::chrono::steady_clock::now();
  const int status = run.wait(3000ms);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  if (status < 0) {
    const auto after = run.rss_kb_and_cpu_ticks();
    ADD_FAILURE() << "still running 3 s after the server died; rss " << before.first << " -> " << after.first
                  << " kB, cpu ticks " << before.second << " -> " << after.second;
    ::kill(run.pid(), SIGTERM);
    EXPECT_GE(run.wait(2000ms), 0) << "SIGTERM is honoured";
  }
  EXPECT_EQ(status, 1);
  EXPECT_LT(took, 2.5);
  const std::string text = read_text(err);
  EXPECT_NE(text.find("\ncalvane-cli: engine stopped: "), std::string::npos) << text;
  EXPECT_LT(text.size(), 4096u) << "no flood of error lines";

  AudioSandbox::start();
  ASSERT_TRUE(start(MIC, CABLE).ok()) << "a start works once the server is back";
  ASSERT_TRUE(call("stop_engine").ok());
}

// The sound server moves the streams of a device that goes away to another
// one, and the user or the desktop may move them while it stays; the engine
// stops instead, so the cleaned voice never plays into the speakers unasked
// and the card does not show "listening" over silence.
TEST_F(PulseEngine, ADeviceRemovedOrAStreamMovedMidRunStopsTheEngineWithTheReason) {
  const auto unload = [](const std::string& module_arg) {
    return "pactl unload-module $(pactl list short modules | grep '" + module_arg + "' | cut -f1)";
  };
  // Our streams are the only ones but the microphone's remapping.
  const std::string ours = " $(pactl list short %s | grep -v module-remap-source | cut -f1) ";
  const auto move = [&](const char* kind, const std::string& to) {
    std::string line = "pactl move-" + std::string(kind) + ours + to;
    line.replace(line.find("%s"), 2, std::string(kind) + "s");
    return line;
  };
  const std::pair<std::string, std::string> cases[] = {
      {unload("sink_name=calvane_cable"), "output device '" + CABLE + "' was removed"},
      {unload("source_name=calvane_mic"), "input device '" + MIC + "' was removed"},
      {move("sink-input", "calvane_speakers"),
       "output stream was moved to 'Speakers (Realtek High Definition Audio)'"},
      {move("source-output", "calvane_cable.monitor"),
       "input stream was moved to 'Monitor of " + CABLE + "'"},
  };
  for (const auto& [command, reason] : cases) {
    AudioSandbox::start();
    channel = std::make_shared<CapturingChannel>();
    ASSERT_TRUE(start(MIC, CABLE).ok());
    ASSERT_TRUE(channel->wait_for(is_meter_frame, 5s)) << "the engine turns";
    AudioSandbox::run(command);
    const auto removed = std::chrono::steady_clock::now();
    const bool told = channel->wait_for([](const json& frame) { return frame.contains("event"); }, 3000ms);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - removed).count();
    EXPECT_TRUE(told) << reason;
    EXPECT_LT(took, 1.5) << reason;
    EXPECT_TRUE(wait_until([&] { return !call("engine_running")->get<bool>(); }, 1s)) << reason;
    EXPECT_EQ(streams_on_server(), "") << "nothing of ours plays or records elsewhere";
    std::lock_guard lock(channel->mutex);
    ASSERT_FALSE(channel->frames.empty());
    EXPECT_EQ(channel->frames.back().dump(), json({{"event", "engine_stopped"}, {"reason", reason}}).dump());
    AudioSandbox::stop();  // the next start lays the devices again
  }
  AudioSandbox::start();
  ASSERT_TRUE(start(MIC, CABLE).ok()) << "a start works once the device is back";
  ASSERT_TRUE(call("stop_engine").ok());
}

TEST_F(PulseEngine, AFullStandardErrorPipeHoldsUpNeitherTheAudioNorTheStop) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // Nobody reads the pipe, and it is full before the run starts.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string page(4096, 'x');
  while (::write(fds[1], page.data(), page.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  const std::string out = tmp_path("fullpipe.out");
  CliRun run({"--input", MIC, "--output", CABLE, "--no-denoise", "--meter"}, fds[1], out);
  // The loudest output on the meter lines so far.
  const auto loudest = [&] {
    float peak = 0.0f;
    std::istringstream lines(read_text(out));
    for (std::string line; std::getline(lines, line);)
      if (auto frame = json::parse(line, nullptr, false); frame.contains("output"))
        peak = std::max(peak, frame["output"].get<float>());
    return peak;
  };
  ASSERT_TRUE(wait_until([&] { return file_size(out) > 0; }, 10s)) << "the engine turns";
  play_into_microphone(test_signal(RATE), "fullpipe");
  EXPECT_TRUE(wait_until([&] { return loudest() > 0.05f; }, 5s))
      << "the audio went on while standard error was blocked";
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(2000ms), 0) << "SIGTERM is honoured with standard error blocked";
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(streams_on_server(), "");
}

TEST_F(PulseEngine, StartErrors) {
  auto bad_in = start("Nope", CABLE);
  ASSERT_FALSE(bad_in.ok());
  EXPECT_EQ(bad_in.error().message(), "input 'Nope' not found");
  auto bad_out = start(MIC, "Nope");
  ASSERT_FALSE(bad_out.ok());
  EXPECT_EQ(bad_out.error().message(), "output 'Nope' not found");
  EXPECT_FALSE(call("engine_running")->get<bool>());
  EXPECT_EQ(streams_on_server(), "");

  ASSERT_TRUE(start(std::nullopt, std::nullopt).ok()) << "a start after a failed start works";
  auto again = start(MIC, CABLE);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "engine is already running");
  EXPECT_TRUE(call("engine_running")->get<bool>());
  ASSERT_TRUE(call("stop_engine").ok());
  EXPECT_EQ(streams_on_server(), "");
}

}  // namespace
}  // namespace calvane
