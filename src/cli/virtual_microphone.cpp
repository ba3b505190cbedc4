/*
 * Creates or removes the virtual microphone, as the --remove flag decides. Registration declares
 * the subcommand and returns a closure; once the line is parsed, that closure connects to the
 * sound server and makes one request on it. A failed connection or request ends with one line on
 * standard error and exit code 1.
 */
#include <iostream>
#include <memory>

#include "audio/sound_server.h"
#include "cli/subcommand.h"

namespace calvane::cli {
namespace {

int create_or_remove(bool remove) {
  auto server = audio::connect_sound_server();
  if (!server) return fail(server.error().message());
  if (remove) {
    auto removed = server.value()->remove_virtual_microphone();
    if (!removed) return fail(removed.error().message());
    // Finding nothing to remove is a success too: a result of 0 changes only the text, not the
    // exit code.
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

Run add_virtual_microphone(CLI::App& cli) {
  auto* command = cli.add_subcommand("virtual-microphone",
                                     "create (or remove) Calvane's virtual microphone on the sound server");
  // The parser writes through a reference to this bool after the function has returned, so the
  // closure shares ownership to keep it alive.
  auto remove = std::make_shared<bool>(false);
  command->add_flag("--remove", *remove,
                    "remove it instead; programs recording from it move to the default microphone");
  command->footer(
      "Creates Calvane's virtual microphone on the running sound server (PulseAudio,\n"
      "or PipeWire's PulseAudio server) unless it is there already, and prints it as\n"
      "{\"output\", \"input\", \"created\"}: Calvane plays into \"output\" (use it with\n"
      "'calvane-cli run --output'), and call programs choose \"input\" as their\n"
      "microphone. It stays until removed or until the sound server restarts (at the\n"
      "next login); --remove removes it, and programs still recording from it move\n"
      "to the default microphone.");
  return [remove] { return create_or_remove(*remove); };
}

}  // namespace calvane::cli
