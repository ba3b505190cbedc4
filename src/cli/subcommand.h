// calvane-cli's subcommands: each lives in its own file and is listed once in
// main.cpp. A subcommand gets the arguments after its name and returns the
// process exit code; it writes its own errors as one line on standard error.
//
// Threads: each runs on the main thread and owns the threads it starts.

#pragma once

#include <span>
#include <string>
#include <string_view>

namespace calvane::cli {

struct Subcommand {
  std::string_view name;
  std::string_view summary;  // one line for the overview
  std::string_view help;     // the full usage text
  int (*run)(std::span<const std::string> args);
};

// Writes "calvane-cli: <message>" on standard error and returns 1.
int fail(std::string_view message);
// Writes "calvane-cli <command>: <message>" and the hint to --help; returns 2.
int usage_error(std::string_view command, std::string_view message);

extern const Subcommand devices_command;
extern const Subcommand run_command;
extern const Subcommand denoise_command;
extern const Subcommand bench_command;
extern const Subcommand virtual_microphone_command;

}  // namespace calvane::cli
