// The backend's front door: the commands the page calls, defined once in the
// registry below. Each entry is the whole wire contract of one command (its
// name, arguments and their types, reply, and the worker that runs it) plus
// its handler; the shell routes by the registry, invoke_command dispatches
// through it, and ui/src/bridge/commands.json is generated from it (a test
// checks that the page's copy, its types and its mock agree).
//
// Adding a command: one entry in commands() (commands.cpp), then
// `build/tests/calvane-command-spec > ui/src/bridge/commands.json`.
// Adding a backend-to-page event: one entry in events(), and a channel
// argument that names it on the command that opens the stream.
//
// Threads: invoke_command may be called from any thread, concurrently; the
// shell runs each worker's commands one at a time on that worker's thread.
// The engine commands serialise on AppState's lock; list_audio_devices takes
// none.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "krv/result.h"

namespace calvane {

class AppState;

// What the page may pass for an argument. An optional argument that is
// absent or null reads as absent; the others are required.
enum class ArgType { optional_string, boolean, channel };

// What a success carries.
enum class ReplyType { null, boolean, devices, virtual_microphone };

// Commands of one worker run one after another, in the order the page sent
// them; the two workers run side by side, so a device list never waits for a
// start that waits for a device.
enum class Worker { engine, devices };

struct ArgSpec {
  std::string_view name;
  ArgType type;
  std::string_view event = {};  // a channel's messages: an events() name
};

// A command's arguments after they passed their types; handlers read them
// without further checks.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(nlohmann::json checked) : values_(std::move(checked)) {}

  std::optional<std::string> text(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  bool flag(std::string_view key) const { return values_.at(key).get<bool>(); }
  // Null for a key the command does not declare as a channel.
  std::shared_ptr<MeterChannel> channel(std::string_view key) const {
    for (const auto& [name, channel] : channels_)
      if (name == key) return channel;
    return nullptr;
  }
  void set_channel(std::string_view key, std::shared_ptr<MeterChannel> channel) {
    channels_.emplace_back(key, std::move(channel));
  }

 private:
  nlohmann::json values_ = nlohmann::json::object();
  std::vector<std::pair<std::string_view, std::shared_ptr<MeterChannel>>> channels_;
};

using CommandReply = nlohmann::ordered_json;

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;  // checked in this order, so the first fault is reported
  ReplyType reply;
  Worker worker;
  krv::Result<CommandReply> (*run)(AppState& state, const CommandArgs& args);
};

// A message kind the backend streams to the page over a channel.
struct Event {
  std::string_view name;
  std::string_view payload;  // the page's type name for one message
};

std::span<const Command> commands();
std::span<const Event> events();
inline std::string_view worker_name(Worker worker) { return worker == Worker::engine ? "engine" : "devices"; }

// The registry as JSON, for the page (see ui/src/bridge/commands.json).
nlohmann::ordered_json describe_commands();

// Runs the named command. A success carries the JSON reply (ordered: the
// device records' key order is part of the contract, so serialise it as is);
// an error's message() is the plain-string rejection the page receives.
// Unknown names and malformed arguments are rejected before anything changes.
krv::Result<CommandReply> invoke_command(AppState& state, std::string_view name, const nlohmann::json& args,
                                         const ChannelResolver& resolve_channel);

}  // namespace calvane
