#include <chrono>

#include "commands.h"
#include "state.h"

namespace calvane {

krv::Result<nlohmann::json> invoke_command(AppState& state, std::string_view name, const nlohmann::json& args,
                                           const ChannelResolver& resolve_channel) {
  if (name == "list_audio_devices") return nlohmann::json::array();
  if (name == "engine_running") return nlohmann::json(state.running.load());
  if (name == "set_denoise_enabled") return nlohmann::json(nullptr);
  if (name == "stop_engine") {
    state.stop();
    return nlohmann::json(nullptr);
  }
  if (name == "start_engine") {
    auto channel = resolve_channel(args.value("onMeter", nlohmann::json()));
    if (!channel) return krv::Error("start_engine: 'onMeter' must be a channel");
    std::lock_guard lock(state.engine);
    if (state.running.load()) return krv::Error("engine is already running");
    state.running.store(true);
    state.meter = std::thread([&state, channel] {
      while (state.running.load()) {
        channel->send(R"({"input":0.1,"output":0.05,"bars":[]})");
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
    return nlohmann::json(nullptr);
  }
  return krv::Error("unknown command '" + std::string(name) + "'");
}

}  // namespace calvane
