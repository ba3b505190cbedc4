// The backend's front door: the five commands the page calls, as plain
// functions over JSON arguments and replies. The shell routes calls here and
// supplies the meter channels; it adds no rules of its own.
//
// Threads: invoke_command may be called from any thread, concurrently; the
// engine commands serialise on AppState's lock, list_audio_devices takes none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "krv/result.h"

namespace calvane {

class AppState;

// A per-call message stream from the backend to the page that created it.
// send() may be called from any thread; messages arrive in the order sent.
// It returns false when the page or its channel is gone.
class MeterChannel {
 public:
  virtual ~MeterChannel() = default;
  virtual bool send(std::string json_text) = 0;
};

// Turns the JSON value that the page passed for a channel argument (onMeter)
// into a sender; returns nullptr when the value is not a channel.
using ChannelResolver = std::function<std::shared_ptr<MeterChannel>(const nlohmann::json&)>;

// Runs the named command. A success carries the JSON reply (ordered: the
// device records' key order is part of the contract, so serialise it as is);
// an error's message() is the plain-string rejection the page receives.
// Unknown names and malformed arguments are rejected before anything changes.
krv::Result<nlohmann::ordered_json> invoke_command(AppState& state, std::string_view name,
                                           const nlohmann::json& args,
                                           const ChannelResolver& resolve_channel);

}  // namespace calvane
