// The machine's audio endpoints as the user sees them, and the resolution of
// the engine's devices from the names in a start request. Every call asks the
// host for its devices as they are now. Safe to call from any thread; no
// shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/host.h"
#include "krv/result.h"

namespace calvane::audio {

struct AudioDevice {
  std::string name;  // exactly as the host reports it (the sound server's description)
  std::string kind;  // "input" or "output"
  // The host says so (Device::is_virtual), or the name does (looks_virtual).
  bool is_virtual = false;
  bool is_default = false;
};

// Lower-case substrings that mark a virtual cable or mixer.
inline constexpr std::string_view VIRTUAL_MARKERS[] = {"cable",     "vb-audio", "vb audio",
                                                       "blackhole", "virtual",  "voicemeeter"};

// Full Unicode lower-casing, then a plain substring test against VIRTUAL_MARKERS.
bool looks_virtual(std::string_view name);

// True when the device reports at least one supported configuration for the
// direction (a failed query counts as none).
bool supports(const Device& device, Direction direction);

// All inputs, then all outputs, each in enumeration order, from one
// enumeration; a device whose name cannot be read is left out. A failed
// enumeration is an error: an empty list would say the machine has no devices.
krv::Result<std::vector<AudioDevice>> list_devices(Host& host);

// Keys in the order "name", "kind", "is_virtual", "is_default".
nlohmann::ordered_json to_json(const AudioDevice& device);
nlohmann::ordered_json to_json(const std::vector<AudioDevice>& devices);

// The default input unless it is virtual; then the first real input; then
// the default input anyway. nullptr when there is no default input at all.
DevicePtr default_real_input(Host& host);

krv::Result<DevicePtr> find_input_device(Host& host, const std::optional<std::string>& name);
krv::Result<DevicePtr> find_output_device(Host& host, const std::optional<std::string>& name);

}  // namespace calvane::audio
