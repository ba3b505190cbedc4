/*
 * Provides a command table and a dispatcher that finds a name in it, resolves the channel
 * start_engine needs, and runs the matching body. start_engine fills AppState::meter with a thread
 * that sends the same frame about every 33 ms while running is set; stop_engine goes through
 * AppState::stop, which clears the flag and joins the thread. Both hold the engine mutex, which
 * the thread's loop does not take, so the join does not wait on a thread that wants the lock.
 */
#include <algorithm>
#include <chrono>

#include "backend/commands.h"
#include "backend/state.h"

namespace calvane {
namespace {

krv::Result<CommandReply> list_audio_devices(AppState&, const CommandArgs&) { return CommandReply::array(); }

krv::Result<CommandReply> start_engine(AppState& state, const CommandArgs& args) {
  std::lock_guard lock(state.engine);
  if (state.running.load()) return krv::Error("engine is already running");
  state.running.store(true);
  // stop() clears running and joins meter under this same lock, so past the check above meter is
  // free; assigning to a joinable std::thread would terminate the process.
  state.meter = std::thread([&state, channel = args.channel("onMeter")] {
    while (state.running.load()) {
      channel->send({{"input", 0.1}, {"output", 0.05}, {"bars", ChannelMessage::array()}});
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  return CommandReply(nullptr);
}

krv::Result<CommandReply> stop_engine(AppState& state, const CommandArgs&) {
  state.stop();
  return CommandReply(nullptr);
}

krv::Result<CommandReply> nothing(AppState&, const CommandArgs&) { return CommandReply(nullptr); }

krv::Result<CommandReply> engine_running(AppState& state, const CommandArgs&) {
  return CommandReply(state.running.load());
}

}  // namespace

// The backend's names and routes with stand-in bodies; arguments are read as
// loosely as the page's calls need.
std::span<const Command> commands() {
  static const std::vector<Command> registry = {
      {"list_audio_devices", {}, ReplyType::devices, Worker::devices, list_audio_devices},
      {"start_engine", {}, ReplyType::null, Worker::engine, start_engine},
      {"stop_engine", {}, ReplyType::null, Worker::engine, stop_engine},
      {"set_denoise_enabled", {}, ReplyType::null, Worker::engine, nothing},
      {"engine_running", {}, ReplyType::boolean, Worker::engine, engine_running},
      {"watch_audio_devices", {}, ReplyType::null, Worker::devices, nothing},
  };
  return registry;
}

krv::Result<CommandReply> invoke_command(AppState& state, std::string_view name, const nlohmann::json& args,
                                         const ChannelResolver& resolve_channel) {
  // The iterator outlives the temporary span because a span is a borrowed range; both calls view
  // the same static registry, so the comparison with end() holds.
  const auto command = std::ranges::find(commands(), name, &Command::name);
  if (command == commands().end()) return krv::Error("unknown command '" + std::string(name) + "'");
  CommandArgs read;
  if (name == "start_engine") {
    auto channel = resolve_channel(args.value("onMeter", nlohmann::json()));
    if (!channel) return krv::Error("start_engine: 'onMeter' must be a channel");
    read.set_channel("onMeter", std::move(channel));
  }
  return command->run(state, read);
}

}  // namespace calvane
