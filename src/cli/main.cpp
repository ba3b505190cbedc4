// calvane-cli: the engine without a window.
#include <array>
#include <charconv>
#include <cmath>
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

CLI::Validator number_check(std::string_view what, double low, double high, bool low_open) {
  // The returned validator outlives this call, so it copies the text behind the view into its own
  // string. An empty result tells CLI11 that the value is accepted; any other text is the error.
  return {[what = std::string(what), low, high, low_open](const std::string& text) -> std::string {
            double v = 0;
            // from_chars stops at the first character it cannot use, so the end pointer has to be
            // checked: '5s' parses as 5 but leaves the 's' and is refused. It also reads 'inf' and
            // 'nan', which isfinite turns away even when the upper bound is HUGE_VAL.
            const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            const bool fits = r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(v) &&
                              (low_open ? v > low : v >= low) && v <= high;
            return fits ? std::string() : "needs " + what + ", not '" + text + "'";
          },
          ""};
}

namespace {

constexpr std::array<AddSubcommand, 5> subcommands = {&add_devices, &add_run, &add_denoise, &add_bench,
                                                      &add_virtual_microphone};

// One line, and where the whole usage is told.
int usage_error(const CLI::App& cli, const CLI::ParseError& e) {
  // Without a filter this returns just the subcommands met on the line, so a bad option after
  // 'run' is reported as 'calvane-cli run: ... (see calvane-cli run --help)'.
  const auto chosen = cli.get_subcommands();
  const std::string command = chosen.empty() ? "calvane-cli" : "calvane-cli " + chosen.front()->get_name();
  std::cerr << command << ": " << e.what() << " (see " << command << " --help)" << std::endl;
  return 2;
}

int run_cli(int argc, char** argv) {
  CLI::App cli(std::string(identity::kProduct) + " " + std::string(identity::kVersion) + " - " +
                   std::string(identity::kDescription) + ", headless.",
               "calvane-cli");
  cli.set_version_flag("--version", std::string(identity::kProduct) + " " + std::string(identity::kVersion));
  cli.footer("'calvane-cli <command> --help' describes a command.");
  std::vector<Run> runs;
  runs.reserve(subcommands.size());
  for (const AddSubcommand add : subcommands) runs.push_back(add(cli));
  if (argc < 2) {
    std::cout << cli.help();
    return 2;
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse too, with exit code 0.
    return e.get_exit_code() == 0 ? cli.exit(e) : usage_error(cli, e);
  }
  // With a filter CLI11 looks at every subcommand, parsed or not, in the order added. That is also
  // the order of runs, so index i pairs the two as long as each add function registers exactly one
  // subcommand on cli.
  const auto commands = cli.get_subcommands([](const CLI::App*) { return true; });
  for (std::size_t i = 0; i < commands.size(); ++i)
    if (commands[i]->parsed()) return runs[i]();
  std::cout << cli.help();
  return 2;
}

}  // namespace
}  // namespace calvane::cli

int main(int argc, char** argv) {
  try {
    return calvane::cli::run_cli(argc, argv);
  } catch (const std::exception& e) {
    return calvane::cli::fail(e.what());
  }
}
