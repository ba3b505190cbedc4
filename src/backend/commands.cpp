/*
 * Turns a command name and a JSON argument object into a call on AppState and a JSON reply.
 * invoke_command looks the name up in a constant registry, read_args checks the declared arguments
 * one by one and resolves channels, and the entry's handler runs only after that, so it can read
 * its values unchecked. describe_commands walks the same registry and exports the same rejection
 * templates, so the page's description and the behaviour here come from one source. Running state
 * is kept in AppState, not here.
 */
#include "backend/commands.h"

#include <algorithm>
#include <string>

#include "audio/device_catalogue.h"
#include "audio/sound_server.h"
#include "backend/state.h"

namespace calvane {
namespace {

using nlohmann::json;

krv::Result<CommandReply> list_audio_devices(AppState& state, const CommandArgs&) {
  auto devices = audio::list_devices(*state.services().host);
  // The page is shown only message(), so the whole chain is folded into the message of a new
  // error; otherwise the underlying causes would not reach it.
  if (!devices) return krv::Error(devices.error().chain());
  return audio::to_json(*devices);
}

krv::Result<CommandReply> start_engine(AppState& state, const CommandArgs& args) {
  // text() yields nullopt for a name that is absent or null, which selects the default device.
  // flag() would throw on a missing key, but read_args has already rejected that case.
  audio::EngineConfig config{args.text("input"), args.text("output"), args.flag("denoise")};
  if (auto r = state.start_engine(std::move(config), args.channel("onMeter")); !r) return r.take_error();
  return CommandReply(nullptr);
}

krv::Result<CommandReply> stop_engine(AppState& state, const CommandArgs&) {
  state.stop_engine();
  return CommandReply(nullptr);
}

krv::Result<CommandReply> set_denoise_enabled(AppState& state, const CommandArgs& args) {
  state.set_denoise_enabled(args.flag("enabled"));
  return CommandReply(nullptr);
}

krv::Result<CommandReply> engine_running(AppState& state, const CommandArgs&) {
  return CommandReply(state.engine_running());
}

krv::Result<CommandReply> create_virtual_microphone(AppState& state, const CommandArgs&) {
  auto made = state.create_virtual_microphone();
  if (!made) return made.take_error();
  return audio::to_json(*made);
}

krv::Result<CommandReply> watch_audio_devices(AppState& state, const CommandArgs& args) {
  if (auto r = state.watch_devices(args.channel("onChange")); !r) return r.take_error();
  return CommandReply(nullptr);
}

// How an argument type reads on the wire description, and the text completing
// "'<key>' must be ..." when a value is not of it.
struct ArgTypeText {
  std::string_view wire;
  std::string_view expected;
};

ArgTypeText text_of(ArgType type) {
  switch (type) {
    case ArgType::optional_string: return {"string|null", "a string or null"};
    case ArgType::boolean: return {"boolean", "a boolean"};
    case ArgType::channel: return {"channel", "a channel"};
  }
  // Reached only by a value outside the enum. Leaving out a default label lets the compiler warn
  // when a new ArgType has no case here.
  return {};
}

std::string_view reply_name(ReplyType type) {
  switch (type) {
    case ReplyType::null: return "null";
    case ReplyType::boolean: return "boolean";
    case ReplyType::devices: return "AudioDevice[]";
    case ReplyType::virtual_microphone: return "VirtualMicrophone";
  }
  return "";
}

// The rejection texts, with {command}, {key} and {expected} to fill in.
constexpr std::string_view kNotAnObject = "invalid arguments for {command}: expected an object";
constexpr std::string_view kMissing = "invalid arguments for {command}: missing required key '{key}'";
constexpr std::string_view kWrongType = "invalid arguments for {command}: '{key}' must be {expected}";
constexpr std::string_view kUnknown = "unknown command: {command}";

// Replaces the first occurrence of each placeholder and skips those the pattern lacks, which is
// why key and wanted may be left empty. kWrongType with start_engine, denoise and "a boolean"
// gives "invalid arguments for start_engine: 'denoise' must be a boolean".
std::string fill(std::string_view pattern, std::string_view command, std::string_view key = {},
                 std::string_view wanted = {}) {
  std::string out(pattern);
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"{command}", command}, {"{key}", key}, {"{expected}", wanted}};
  for (const auto& [field, value] : fields)
    if (auto at = out.find(field); at != std::string::npos) out.replace(at, field.size(), value);
  return out;
}

// Walks the declared arguments in registry order and returns at the first fault: {"output": false,
// "denoise": "x"} is reported for 'output' alone. JSON null counts as an empty object. Undeclared
// keys are not rejected, so a misspelt required key shows up as the declared one missing.
krv::Result<CommandArgs> read_args(const Command& command, const json& args, const ChannelResolver& resolve) {
  CommandArgs out(args.is_object() ? args : json::object());
  for (const ArgSpec& spec : command.args) {
    const auto it = args.is_object() ? args.find(spec.name) : args.end();
    const json* v = args.is_object() && it != args.end() ? &*it : nullptr;
    const auto wrong = [&] {
      return krv::Error(fill(kWrongType, command.name, spec.name, text_of(spec.type).expected));
    };
    // A null is forgiven only for an optional string. For a boolean it falls through to the switch
    // and is reported as the wrong type, not as missing.
    if (!v || (spec.type == ArgType::optional_string && v->is_null())) {
      if (spec.type == ArgType::optional_string) continue;
      return krv::Error(fill(kMissing, command.name, spec.name));
    }
    switch (spec.type) {
      case ArgType::optional_string:
        if (!v->is_string()) return wrong();
        break;
      case ArgType::boolean:
        if (!v->is_boolean()) return wrong();
        break;
      case ArgType::channel: {
        // Without a resolver no value can be a channel, so the argument is rejected like any other
        // wrong type.
        std::shared_ptr<MeterChannel> channel = resolve ? resolve(*v) : nullptr;
        if (!channel) return wrong();
        // CommandArgs stores this key as a view. spec.name points at a literal in the registry, so
        // it outlives the arguments.
        out.set_channel(spec.name, std::move(channel));
        break;
      }
    }
  }
  return out;
}

}  // namespace

// Built on the first call, with initialisation the language makes thread-safe, and constant
// afterwards. Concurrent callers therefore need no lock, and spans or iterators into it stay
// valid.
std::span<const Command> commands() {
  static const std::vector<Command> registry = {
      {"list_audio_devices", {}, ReplyType::devices, Worker::devices, list_audio_devices},
      {"start_engine",
       {{"input", ArgType::optional_string},
        {"output", ArgType::optional_string},
        {"denoise", ArgType::boolean},
        {"onMeter", ArgType::channel, "meter"}},
       ReplyType::null,
       Worker::engine,
       start_engine},
      {"stop_engine", {}, ReplyType::null, Worker::engine, stop_engine},
      {"set_denoise_enabled",
       {{"enabled", ArgType::boolean}},
       ReplyType::null,
       Worker::engine,
       set_denoise_enabled},
      {"engine_running", {}, ReplyType::boolean, Worker::engine, engine_running},
      {"create_virtual_microphone",
       {},
       ReplyType::virtual_microphone,
       Worker::devices,
       create_virtual_microphone},
      {"watch_audio_devices",
       {{"onChange", ArgType::channel, "devices"}},
       ReplyType::null,
       Worker::devices,
       watch_audio_devices},
  };
  return registry;
}

std::span<const Event> events() {
  static const Event registry[] = {
      {"meter", "MeterFrame | EngineStopped"},
      {"devices", "DeviceChange"},
  };
  return registry;
}

nlohmann::ordered_json describe_commands() {
  nlohmann::ordered_json out;
  // ordered_json keeps its members in a vector, so adding one can move the others. That is why
  // list is finished with before "events" is added to out, and entry before the next command is
  // added to list.
  auto& list = out["commands"] = nlohmann::ordered_json::object();
  for (const Command& c : commands()) {
    auto& entry = list[std::string(c.name)];
    entry["args"] = nlohmann::ordered_json::array();
    for (const ArgSpec& a : c.args) {
      // For onMeter this gives name "onMeter", type "channel", required true, expected "a
      // channel", and then event "meter"; the event key is left out for arguments that name no
      // event.
      nlohmann::ordered_json arg{{"name", a.name},
                                 {"type", text_of(a.type).wire},
                                 {"required", a.type != ArgType::optional_string},
                                 {"expected", text_of(a.type).expected}};
      if (!a.event.empty()) arg["event"] = a.event;
      entry["args"].push_back(std::move(arg));
    }
    entry["reply"] = reply_name(c.reply);
    entry["worker"] = worker_name(c.worker);
  }
  auto& events_out = out["events"] = nlohmann::ordered_json::object();
  for (const Event& e : events()) events_out[std::string(e.name)] = e.payload;
  out["errors"] = {{"not_an_object", kNotAnObject},
                   {"missing", kMissing},
                   {"wrong_type", kWrongType},
                   {"unknown", kUnknown}};
  return out;
}

krv::Result<CommandReply> invoke_command(AppState& state, std::string_view name, const nlohmann::json& args,
                                         const ChannelResolver& resolve_channel) {
  // The shape is checked before the name, so an array sent to an unknown command is reported as
  // not being an object.
  if (!args.is_null() && !args.is_object()) return krv::Error(fill(kNotAnObject, name));
  const auto command = std::ranges::find(commands(), name, &Command::name);
  if (command == commands().end()) return krv::Error(fill(kUnknown, name));
  auto read = read_args(*command, args, resolve_channel);
  if (!read) return read.take_error();
  // The handler runs on the calling thread, which start_engine holds until the engine has
  // reported.
  return command->run(state, *read);
}

}  // namespace calvane
