#include <chrono>
#include <type_traits>

#include "commands.h"
#include "state.h"

namespace calvane {

// Whatever JSON type the backend's header declares for replies.
using CommandResult = std::invoke_result_t<decltype(&invoke_command), AppState&, std::string_view,
                                           const nlohmann::json&, const ChannelResolver&>;
using Json = std::decay_t<decltype(std::declval<CommandResult>().value())>;

CommandResult invoke_command(AppState& state, std::string_view name, const nlohmann::json& args,
                             const ChannelResolver& resolve_channel) {
  if (name == "list_audio_devices") return Json::array();
  if (name == "engine_running") return Json(state.running.load());
  if (name == "set_denoise_enabled") return Json(nullptr);
  if (name == "stop_engine") {
    state.stop();
    return Json(nullptr);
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
    return Json(nullptr);
  }
  return krv::Error("unknown command '" + std::string(name) + "'");
}

}  // namespace calvane
