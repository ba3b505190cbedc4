/*
 * Dispatches a command by name to the engine state or the device listing and turns the outcome
 * into a JSON reply or an error text. invoke_command first checks the shape of the arguments, then
 * wraps them in Args, whose readers return either the value or an error that ends the command. The
 * engine is touched only after the command's arguments have been read, so a call rejected for its
 * arguments leaves it as it was.
 */
#include "commands.h"

#include <optional>
#include <string>

#include "audio/device_catalogue.h"
#include "state.h"

namespace calvane {
namespace {

using nlohmann::json;
using Reply = nlohmann::ordered_json;

// Argument readers that reject a missing required key or a value of the wrong
// JSON type with a text naming the command and the key, before the handler
// runs. An optional key that is absent or null reads as absent.
class Args {
 public:
  // Both members refer to the caller's data and own nothing, so an Args must not outlive the call
  // that made it.
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  krv::Result<std::optional<std::string>> optional_string(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong_type(key, "a string or null");
    return std::optional<std::string>(v->get<std::string>());
  }

  krv::Result<bool> required_bool(const char* key) const {
    const json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return wrong_type(key, "a boolean");
    return v->get<bool>();
  }

  krv::Result<std::shared_ptr<MeterChannel>> required_channel(const char* key,
                                                              const ChannelResolver& resolve) const {
    // An explicit null does not count as missing here: it goes to the resolver like other values.
    // An empty resolver would throw if called, so it is treated as finding no channel.
    const json* v = find(key);
    if (!v) return missing(key);
    std::shared_ptr<MeterChannel> channel = resolve ? resolve(*v) : nullptr;
    if (!channel) return wrong_type(key, "a channel");
    return channel;
  }

 private:
  const json* find(const char* key) const {
    // Null arguments get past invoke_command and read here as an object without keys, so a
    // required key then fails as missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  krv::Error missing(const char* key) const {
    return krv::Error("invalid arguments for " + std::string(command_) + ": missing required key '" +
                      key + "'");
  }
  krv::Error wrong_type(const char* key, const char* expected) const {
    return krv::Error("invalid arguments for " + std::string(command_) + ": '" + key +
                      "' must be " + expected);
  }

  std::string_view command_;
  const json& args_;
};

krv::Result<Reply> start_engine(AppState& state, const Args& args, const ChannelResolver& resolve) {
  // Read in the order the page's contract lists them, so the first fault is reported.
  auto input = args.optional_string("input");
  // For {"input": 5} this returns "invalid arguments for start_engine: 'input' must be a string or
  // null", and the missing denoise key goes unreported.
  if (!input) return input.take_error();
  auto output = args.optional_string("output");
  if (!output) return output.take_error();
  auto denoise = args.required_bool("denoise");
  if (!denoise) return denoise.take_error();
  auto channel = args.required_channel("onMeter", resolve);
  if (!channel) return channel.take_error();

  audio::EngineConfig config{std::move(*input), std::move(*output), *denoise};
  if (auto r = state.start_engine(std::move(config), std::move(channel).value()); !r)
    return r.take_error();
  return Reply(nullptr);
}

}  // namespace

krv::Result<nlohmann::ordered_json> invoke_command(AppState& state, std::string_view name,
                                           const nlohmann::json& args,
                                           const ChannelResolver& resolve_channel) {
  // Null stands for no arguments, which suits commands such as stop_engine; arrays, strings and
  // numbers are refused before the name is looked at.
  if (!args.is_null() && !args.is_object())
    return krv::Error("invalid arguments for " + std::string(name) + ": expected an object");
  const Args a(name, args);
  if (name == "list_audio_devices") {
    auto devices = audio::list_devices(*state.services().host);
    if (!devices) return krv::Error(devices.error().chain());
    return audio::to_json(*devices);
  }
  if (name == "start_engine") return start_engine(state, a, resolve_channel);
  if (name == "stop_engine") {
    state.stop_engine();
    return Reply(nullptr);
  }
  if (name == "set_denoise_enabled") {
    auto enabled = a.required_bool("enabled");
    if (!enabled) return enabled.take_error();
    state.set_denoise_enabled(*enabled);
    return Reply(nullptr);
  }
  if (name == "engine_running") return Reply(state.engine_running());
  return krv::Error("unknown command: " + std::string(name));
}

}  // namespace calvane
