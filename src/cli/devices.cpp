/*
 * Asks the system's audio host for its devices and prints them on standard output as indented
 * JSON. Arguments are refused before the host is created, and a failed listing goes to standard
 * error through fail, so no partial array is printed.
 */
#include <iostream>

#include "audio/device_catalogue.h"
#include "cli/subcommand.h"

namespace calvane::cli {
namespace {

int run_devices(std::span<const std::string> args) {
  if (!args.empty()) return usage_error("devices", "unexpected argument '" + args[0] + "'");
  auto host = audio::make_system_host();
  auto devices = audio::list_devices(*host);
  if (!devices) return fail(devices.error().chain());
  std::cout << audio::to_json(*devices).dump(2) << std::endl;
  return 0;
}

}  // namespace

const Subcommand devices_command{
    "devices", "list the audio devices as JSON",
    "Usage: calvane-cli devices\n\n"
    "Prints the audio devices as a JSON array: every input, then every output, each\n"
    "as {\"name\", \"kind\", \"is_virtual\", \"is_default\"}. The names are the ones\n"
    "that 'calvane-cli run --input/--output' accept.\n",
    &run_devices};

}  // namespace calvane::cli
