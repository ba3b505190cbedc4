// A message stream from the backend to the page, and the way a command's
// channel argument becomes one. The shell makes channels; the engine and the
// commands only send on them.
//
// Threads: send() may be called from any thread; messages arrive in the order
// sent. A ChannelResolver may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace calvane {

// One message on a channel: a JSON value, whose objects reach the page with
// their keys in the order they were written.
using ChannelMessage = nlohmann::ordered_json;

// A per-call message stream to the page that created it. send() returns false
// when the page or its channel is gone.
class MeterChannel {
 public:
  virtual ~MeterChannel() = default;
  virtual bool send(ChannelMessage message) = 0;
  // Text would silently become a JSON string; a JSON string is sent as
  // ChannelMessage(text).
  bool send(const char*) = delete;
  bool send(const std::string&) = delete;
};

// Turns the JSON value that the page passed for a channel argument (onMeter)
// into a sender; returns nullptr when the value is not a channel.
using ChannelResolver = std::function<std::shared_ptr<MeterChannel>(const nlohmann::json&)>;

}  // namespace calvane
