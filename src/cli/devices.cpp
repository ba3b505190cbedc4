/*
 * Registers the devices subcommand and returns the function that runs it: it fetches one listing
 * through the system's audio host and prints it as indented JSON, or reports the error chain and
 * returns 1.
 */
#include <iostream>

#include "audio/device_catalogue.h"
#include "cli/subcommand.h"

namespace calvane::cli {
namespace {

int list() {
  auto host = audio::make_system_host();
  auto devices = audio::list_devices(*host);
  if (!devices) return fail(devices.error().chain());
  std::cout << audio::to_json(*devices).dump(2) << std::endl;
  return 0;
}

}  // namespace

Run add_devices(CLI::App& cli) {
  cli.add_subcommand("devices", "list the audio devices as JSON")
      ->footer(
          "Prints the audio devices as a JSON array: every input, then every output, each\n"
          "as {\"name\", \"kind\", \"is_virtual\", \"is_default\"}. The names are the ones\n"
          "that 'calvane-cli run --input/--output' accept.");
  return list;
}

}  // namespace calvane::cli
