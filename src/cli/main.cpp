// calvane-cli: the engine without a window.
#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "calvane/identity.h"
#include "cli/subcommand.h"

namespace calvane::cli {

int fail(std::string_view message) {
  std::cerr << "calvane-cli: " << message << std::endl;
  return 1;
}

int usage_error(std::string_view command, std::string_view message) {
  std::cerr << "calvane-cli " << command << ": " << message << " (see calvane-cli " << command << " --help)"
            << std::endl;
  return 2;
}

namespace {

// The order here is the order in the overview. The size must match the list: a missing entry would
// leave a null pointer, which both loops over the array would dereference.
const std::array<const Subcommand*, 5> subcommands = {&devices_command, &run_command, &denoise_command,
                                                      &bench_command, &virtual_microphone_command};

void print_overview() {
  std::cout << identity::kProduct << " " << identity::kVersion << " - " << identity::kDescription
            << ", headless.\n\n"
               "Usage: calvane-cli <command> [options]\n"
               "       calvane-cli --version | --help\n\n"
               "Commands:\n";
  for (const Subcommand* c : subcommands) {
    std::string name(c->name);
    // Pads the name to a column of 20 and would cut a longer one. The longest name here that is
    // shown in full, "virtual-microphone", has 18 characters.
    name.resize(20, ' ');
    std::cout << "  " << name << c->summary << "\n";
  }
  std::cout << "\n'calvane-cli <command> --help' describes a command.\n";
}

}  // namespace
}  // namespace calvane::cli

int main(int argc, char** argv) {
  using namespace calvane::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A bare call prints the same text as --help but counts as a usage error, hence status 2 rather
  // than 0.
  if (args.empty()) {
    print_overview();
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_overview();
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << calvane::identity::kProduct << " " << calvane::identity::kVersion << "\n";
    return 0;
  }
  for (const Subcommand* c : subcommands) {
    if (args[0] != c->name) continue;
    std::span<const std::string> rest(args.begin() + 1, args.end());
    // Help is looked for among all the arguments before the command sees them, so it wins over a
    // wrong option next to it, and also over an option's value: "run --input -h" prints the help.
    for (const auto& a : rest) {
      if (a == "--help" || a == "-h") {
        std::cout << c->help;
        return 0;
      }
    }
    return c->run(rest);
  }
  std::cerr << "calvane-cli: unknown command '" << args[0] << "' (see calvane-cli --help)" << std::endl;
  return 2;
}
