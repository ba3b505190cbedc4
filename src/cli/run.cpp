#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>

#include <pthread.h>

#include "audio/diagnostics.h"
#include "backend/state.h"
#include "cli/subcommand.h"

namespace calvane::cli {
namespace {

// Meter frames as JSON lines on standard output; called from the meter's
// forwarder thread.
class StdoutMeter final : public MeterChannel {
 public:
  bool send(ChannelMessage message) override {
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return true;
  }

 private:
  std::mutex mutex_;
};

// How often the wait looks whether the engine stopped by itself.
constexpr std::chrono::milliseconds ENGINE_CHECK{100};

class NullMeter final : public MeterChannel {
 public:
  bool send(ChannelMessage) override { return true; }
};

struct RunOptions {
  audio::EngineConfig config;
  // Unset means no time limit.
  std::optional<double> seconds;
  bool meter = false;
};

// The last line goes through the queue behind the engine's own lines, not
// past them: standard error may be a full pipe that nobody reads, and the
// program still ends, after a second at most.
int fail_through_diagnostics(const std::string& message) {
  audio::stderr_diagnostics()("calvane-cli: " + message);
  audio::flush_stderr_diagnostics(std::chrono::seconds(1));
  return 1;
}

int run_engine(const RunOptions& opt) {
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the wait below receives them.
  // A shell starts background jobs with SIGINT ignored; the wait wants it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  AppState state;
  std::shared_ptr<MeterChannel> meter;
  if (opt.meter) meter = std::make_shared<StdoutMeter>();
  else meter = std::make_shared<NullMeter>();
  if (auto r = state.start_engine(opt.config, meter); !r)
    return fail_through_diagnostics(r.error().message());

  // Until a stop signal, the time limit, or an engine that stopped by itself.
  using Clock = std::chrono::steady_clock;
  const auto deadline = opt.seconds ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(*opt.seconds))
                                    : Clock::time_point::max();
  while (state.engine_running()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto wait = std::min<Clock::duration>(left, ENGINE_CHECK);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (sigtimedwait(&stop_signals, nullptr, &timeout) >= 0) break;
  }
  state.stop_engine();
  const std::string fault = state.engine_fault();
  if (!fault.empty()) return fail_through_diagnostics("engine stopped: " + fault);
  audio::flush_stderr_diagnostics(std::chrono::seconds(1));
  return 0;
}

}  // namespace

Run add_run(CLI::App& cli) {
  auto* command = cli.add_subcommand("run", "run the engine: microphone in, cleaned audio out");
  auto opt = std::make_shared<RunOptions>();
  command
      ->add_option("--input", opt->config.input,
                   "input device, exactly as 'calvane-cli devices' names it (default: the system's "
                   "default input, unless it looks virtual; then the first real input)")
      ->type_name("NAME");
  command->add_option("--output", opt->config.output, "output device (default: the system's default output)")
      ->type_name("NAME");
  command->add_flag_callback(
      "--no-denoise", [opt] { opt->config.denoise = false; }, "pass the audio through without noise removal");
  command->add_option("--seconds", opt->seconds, "stop after N seconds (decimals allowed)")
      ->type_name("N")
      ->check(number_check("a number of seconds", 0, HUGE_VAL));
  command->add_flag("--meter", opt->meter,
                    "print the level meter frames as JSON lines on standard output "
                    "({\"input\":..,\"output\":..,\"bars\":[48 peaks]}: linear levels, full scale 1; "
                    "up to ~30 a second)");
  command->footer(
      "Starts the engine as the application's switch does and runs it until SIGINT\n"
      "(Ctrl+C) or SIGTERM, or for N seconds. The engine's diagnostics go to standard\n"
      "error.\n\n"
      "Errors are one line on standard error with a non-zero exit status, also when\n"
      "the engine stops by itself (a device or the sound server went away).\n\n"
      "Without a sound card, 'scripts/audio-sandbox start' runs a private audio server\n"
      "with a test microphone and a virtual cable; eval \"$(scripts/audio-sandbox env)\"\n"
      "points this tool at it.");
  return [opt] { return run_engine(*opt); };
}

}  // namespace calvane::cli
