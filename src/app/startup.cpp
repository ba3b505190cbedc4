#include "app/startup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/window.h"
#include "commands.h"
#include "state.h"

namespace calvane::app {
namespace {

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return EXIT_FAILURE;
}

}  // namespace

int run_application() {
  auto state = std::make_unique<AppState>();
  // Calls still running when the window closes (a start waiting for a device)
  // hold the state; the process then ends without tearing it down.
  auto busy = std::make_shared<std::atomic<int>>(0);

  auto config = application_config();
  if (!config) return fatal("could not create the application context: " + config.error().chain());
  config->handler = [state = state.get(), busy](std::string_view name, const nlohmann::json& args,
                                                const ChannelResolver& resolve) {
    ++*busy;
    auto result = invoke_command(*state, name, args, resolve);
    --*busy;
    if (!result) return krv::Result<shell::ReplyJson>(result.take_error());
    return krv::Result<shell::ReplyJson>(shell::ReplyJson(std::move(result.value())));
  };

  auto shell = shell::create_shell(std::move(config.value()));
  if (!shell) return fatal("error while running the application: " + shell.error().chain());
  auto ran = shell.value()->run();
  shell.value().reset();
  if (!ran) return fatal("error while running the application: " + ran.error().chain());

  if (busy->load() > 0) {
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
  }
  state.reset();  // stops a running engine and releases its devices
  return EXIT_SUCCESS;
}

}  // namespace calvane::app
