/*
 * Runs the application from creating the backend state to the exit status. The shell's
 * configuration is completed with the command list and a handler before the shell is created from
 * it, and run() then blocks until the application ends. A failure at any of these steps is printed
 * to standard error and becomes EXIT_FAILURE.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/window.h"
#include "backend/commands.h"
#include "backend/state.h"

namespace calvane::app {
namespace {

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return EXIT_FAILURE;
}

}  // namespace

int run_application() {
  // Declared first so that it is destroyed last on the early returns too: the handler holds only a
  // plain pointer to it.
  auto state = std::make_unique<AppState>();

  auto config = application_config();
  if (!config) return fatal("could not create the application context: " + config.error().chain());
  for (const Command& command : commands())
    config->commands.push_back({std::string(command.name), std::string(worker_name(command.worker))});
  config->handler = [state = state.get()](std::string_view name, const nlohmann::json& args,
                                          const ChannelResolver& resolve) {
    return invoke_command(*state, name, args, resolve);
  };

  auto shell = shell::create_shell(std::move(config.value()));
  if (!shell) return fatal("error while running the application: " + shell.error().chain());
  // run() returns with the command workers joined: no call uses the state now.
  auto ran = shell.value()->run();
  shell.value().reset();
  if (!ran) return fatal("error while running the application: " + ran.error().chain());
  state.reset();  // stops a running engine and releases its devices
  return EXIT_SUCCESS;
}

}  // namespace calvane::app
