/*
 * Lists the host's devices for display and picks the ones a start request means. Both paths share
 * the same tests for direction, readable name and virtual devices. Devices are identified by name,
 * so one whose name cannot be read is neither listed nor found by name. Without a requested name,
 * input selection prefers a real device, while output selection takes the host's default as it is.
 */
#include "audio/device_catalogue.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace calvane::audio {
namespace {

// Accepts a null device, so callers can pass a default that may not exist.
std::optional<std::string> readable_name(const DevicePtr& device) {
  if (!device) return std::nullopt;
  auto name = device->name();
  if (!name) return std::nullopt;
  return std::move(name).value();
}

bool counts_as_virtual(const Device& device, const std::string& name) {
  return device.is_virtual() || looks_virtual(name);
}

krv::Result<std::vector<DevicePtr>> devices_for(Host& host, Direction direction) {
  auto all = host.devices();
  if (!all) return all.take_error();
  std::vector<DevicePtr> out;
  for (auto& d : *all)
    if (supports(*d, direction)) out.push_back(std::move(d));
  return out;
}

// Called once for each direction, so a device that supports both gets two entries.
void append_devices(const std::vector<DevicePtr>& all, Direction direction,
                    const std::optional<std::string>& default_name, std::vector<AudioDevice>& out) {
  for (const auto& d : all) {
    if (!supports(*d, direction)) continue;
    auto name = readable_name(d);
    if (!name) continue;
    // Matched by name, not by identity: every entry that shares the default's name is marked.
    const bool is_default = default_name && *default_name == *name;
    const bool is_virtual = counts_as_virtual(*d, *name);
    out.push_back(
        {std::move(*name), direction == Direction::input ? "input" : "output", is_virtual, is_default});
  }
}

krv::Result<DevicePtr> find_named(Host& host, Direction direction, const std::string& name) {
  auto devices = devices_for(host, direction);
  if (!devices) return devices.take_error();
  // The first exact match wins. An unreadable name is nullopt and equals no string, not even an
  // empty one.
  for (auto& d : *devices)
    if (readable_name(d) == name) return std::move(d);
  return krv::Error(std::string(direction == Direction::input ? "input" : "output") + " '" + name +
                    "' not found");
}

}  // namespace

bool looks_virtual(std::string_view name) {
  std::string lower;
  // The root locale keeps the result independent of the user's language: Turkish rules would turn
  // the "I" of "VIRTUAL" into a dotless letter and the marker would not match.
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  for (std::string_view marker : VIRTUAL_MARKERS)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

bool supports(const Device& device, Direction direction) {
  auto ranges = device.supported_configs(direction);
  return ranges.ok() && !ranges->empty();
}

krv::Result<std::vector<AudioDevice>> list_devices(Host& host) {
  auto all = host.devices();
  if (!all) return krv::Error("could not list the audio devices", all.take_error());
  const auto default_input = readable_name(host.default_input_device());
  const auto default_output = readable_name(host.default_output_device());
  std::vector<AudioDevice> out;
  append_devices(*all, Direction::input, default_input, out);
  append_devices(*all, Direction::output, default_output, out);
  return out;
}

nlohmann::ordered_json to_json(const AudioDevice& device) {
  nlohmann::ordered_json j;
  j["name"] = device.name;
  j["kind"] = device.kind;
  j["is_virtual"] = device.is_virtual;
  j["is_default"] = device.is_default;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<AudioDevice>& devices) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& d : devices) j.push_back(to_json(d));
  return j;
}

DevicePtr default_real_input(Host& host) {
  DevicePtr fallback = host.default_input_device();
  // A null default has no readable name, so it is not dereferenced here and the search below still
  // runs.
  if (auto name = readable_name(fallback); name && !counts_as_virtual(*fallback, *name)) return fallback;
  // A failed enumeration is not reported; the default is returned instead, which may be null.
  if (auto inputs = devices_for(host, Direction::input)) {
    for (auto& d : *inputs)
      if (auto name = readable_name(d); name && !counts_as_virtual(*d, *name)) return std::move(d);
  }
  return fallback;
}

krv::Result<DevicePtr> find_input_device(Host& host, const std::optional<std::string>& name) {
  if (!name) {
    if (DevicePtr d = default_real_input(host)) return d;
    return krv::Error("no input device available");
  }
  // A device asked for by name is used even if it is virtual.
  return find_named(host, Direction::input, *name);
}

krv::Result<DevicePtr> find_output_device(Host& host, const std::optional<std::string>& name) {
  if (!name) {
    if (DevicePtr d = host.default_output_device()) return d;
    return krv::Error("no default output device");
  }
  return find_named(host, Direction::output, *name);
}

}  // namespace calvane::audio
