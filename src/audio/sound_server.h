// A connection to the desktop's sound server through libpulse (PulseAudio, or
// PipeWire's PulseAudio server): the live table of its sinks and sources, the
// server's own events about devices and streams, and the virtual microphone
// Calvane can add to it. Device names in events are the ones the device
// catalogue shows (the server's descriptions), so an event can be matched
// against a name the page or the engine holds.
//
// Threads: libpulse runs its own event thread (a threaded main loop) per
// SoundServer. The public methods may be called from any thread except that
// one, concurrently; each waits for the server's answer. Watch callbacks run
// on that event thread, one at a time, in the order the server sent its
// events. A callback must return quickly and must not call this SoundServer
// (that would wait on the thread it runs on): copy what it needs, then set a
// flag, wake a thread, or send on a channel. Ending a watch inside a callback
// is allowed; destroying the SoundServer there is not (its owner keeps it and
// lets go elsewhere; watches do not keep it alive).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/host.h"
#include "krv/result.h"

namespace calvane::audio {

enum class ServerChange { added, removed, changed };

// One change on the server that Calvane cares about.
//  - device: a sink (output) or source (input) appeared, disappeared, or was
//    renamed (`changed` only when its name changed);
//  - stream: a playback (output) or recording (input) stream appeared,
//    disappeared, or was moved to another device (`changed` only then);
//  - defaults: the default output or input changed (change is `changed`);
//  - lost: the connection to the server ended; no event follows.
struct ServerEvent {
  enum class Subject { device, stream, defaults, lost };
  Subject subject = Subject::device;
  ServerChange change = ServerChange::changed;
  Direction direction = Direction::output;
  std::uint32_t index = 0;  // the server's index of the device or stream
  // device: its name. stream: the name of the device it plays into or
  // records from now ("" when that device is unknown).
  std::string device;
  // stream only: the server's index of that device.
  std::uint32_t device_index = 0;
  // stream only: the owning process (application.process.id), when given.
  std::optional<long> process_id;
};

using ServerEventCallback = std::function<void(const ServerEvent&)>;

// One sink (output) or source (input) as the server describes it.
struct ServerDevice {
  Direction direction = Direction::output;
  std::uint32_t index = 0;
  std::string id;     // the server's own name, which streams connect to
  std::string label;  // its description, what users see
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;  // the rate the server runs it at
  // The server says so: ours, a null sink, or a sink's monitor.
  bool is_virtual = false;
};

// Every sink and source (sources first, each in the server's index order)
// and the server's names of the two defaults ("" when there is none).
struct DeviceTable {
  std::vector<ServerDevice> devices;
  std::string default_output;
  std::string default_input;
};

// Ends a watch when destroyed: no callback of it runs after the destructor
// returns (also when destroyed inside one of its own callbacks). Harmless
// after its SoundServer is gone.
class ServerWatch {
 public:
  virtual ~ServerWatch() = default;
};

// The pair Calvane plays into and call programs record from.
struct VirtualMicrophone {
  std::string output;   // the sink's name as the catalogue shows it
  std::string input;    // the source's name as the catalogue shows it
  std::string sink_id;  // the server's own names of the two
  std::string source_id;
  bool created = false;  // false when an existing pair was returned
};

// {"output", "input", "created"}: what the page and the CLI are told.
nlohmann::ordered_json to_json(const VirtualMicrophone& microphone);

// What the pair is made of. The defaults are Calvane's; tests vary them.
struct VirtualMicrophoneSpec {
  // The page prefers an output whose name says "cable input".
  std::string output = "Calvane Cable Input";
  // Reads as a microphone in call programs. Both are virtual by the mark
  // below, whatever they are called, so the input picker never offers
  // Calvane its own output back.
  std::string input = "Calvane Virtual Microphone";
  std::string sink_id = "calvane_cable_input";
  std::string source_id = "calvane_virtual_microphone";
  unsigned rate = 48000;
};

// The property that marks the pair as ours, whatever it is called: its value
// is "output" on the sink and "input" on the source.
inline constexpr const char* VIRTUAL_MICROPHONE_PROPERTY = "calvane.virtual-microphone";

class SoundServer {
 public:
  virtual ~SoundServer() = default;

  // False once the connection has ended (the server stopped or restarted).
  virtual bool connected() const = 0;

  // The table as the server's events keep it, once every change the server
  // made before the call has arrived.
  virtual krv::Result<DeviceTable> devices() = 0;

  // Reports changes from now on until the returned watch is destroyed.
  virtual krv::Result<std::unique_ptr<ServerWatch>> watch(ServerEventCallback callback) = 0;

  // The pair marked ours, creating what is missing of it: a 48 kHz mono sink
  // and a source that records its monitor. A second call, or a pair left by
  // an earlier run, returns the existing pair. On an error nothing that this
  // call made is left on the server.
  virtual krv::Result<VirtualMicrophone> create_virtual_microphone(const VirtualMicrophoneSpec& spec) = 0;
  krv::Result<VirtualMicrophone> create_virtual_microphone() { return create_virtual_microphone({}); }

  // Removes every sink and source marked ours; the number removed. Programs
  // still recording from the source are moved by the server to its default.
  virtual krv::Result<int> remove_virtual_microphone() = 0;
};

// One connection for all of a program's users: made on first use, and made
// again once the server was lost (a restarted server). Any thread.
class SharedSoundServer {
 public:
  krv::Result<std::shared_ptr<SoundServer>> get();

 private:
  std::mutex mutex_;
  std::shared_ptr<SoundServer> server_;
};

// Connects as "Calvane" to the server that the environment names (the usual
// libpulse rules: PULSE_SERVER, the user's runtime folder). Never starts a
// server. A server that turns the connection away (too many clients at once)
// is asked again a few times, after a short and growing pause. Error:
// "cannot connect to the sound server (<reason>)".
krv::Result<std::shared_ptr<SoundServer>> connect_sound_server();

}  // namespace calvane::audio
