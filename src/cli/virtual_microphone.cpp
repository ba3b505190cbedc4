/*
 * Creates or removes the virtual microphone on the running sound server, one action per call. The
 * arguments are read in full before the connection is made, so a wrong one changes nothing on the
 * server. Creation prints the resulting device pair as JSON, and removal prints a plain sentence;
 * errors from either go through fail.
 */
#include <iostream>

#include "audio/sound_server.h"
#include "cli/subcommand.h"

namespace calvane::cli {
namespace {

int run_virtual_microphone(std::span<const std::string> args) {
  bool remove = false;
  for (const auto& a : args) {
    if (a == "--remove") remove = true;
    else return usage_error("virtual-microphone", "unexpected argument '" + a + "'");
  }
  auto server = audio::connect_sound_server();
  if (!server) return fail(server.error().message());
  if (remove) {
    auto removed = server.value()->remove_virtual_microphone();
    if (!removed) return fail(removed.error().message());
    // Finding nothing to remove is a success with its own message, so --remove can be repeated and
    // still returns 0.
    std::cout << (*removed == 0 ? "no virtual microphone of Calvane's to remove"
                                : "removed the virtual microphone")
              << std::endl;
    return 0;
  }
  auto made = server.value()->create_virtual_microphone();
  if (!made) return fail(made.error().message());
  std::cout << audio::to_json(*made).dump(2) << std::endl;
  return 0;
}

}  // namespace

const Subcommand virtual_microphone_command{
    "virtual-microphone", "create (or remove) Calvane's virtual microphone on the sound server",
    "Usage: calvane-cli virtual-microphone [--remove]\n\n"
    "Creates Calvane's virtual microphone on the running sound server (PulseAudio,\n"
    "or PipeWire's PulseAudio server) unless it is there already, and prints it as\n"
    "{\"output\", \"input\", \"created\"}: Calvane plays into \"output\" (use it with\n"
    "'calvane-cli run --output'), and call programs choose \"input\" as their\n"
    "microphone. It stays until removed or until the sound server restarts (at the\n"
    "next login); --remove removes it, and programs still recording from it move\n"
    "to the default microphone.\n",
    &run_virtual_microphone};

}  // namespace calvane::cli
