// calvane-cli's subcommands: each lives in its own file and is listed once in
// main.cpp. A subcommand declares itself and its options on the command
// line's parser and returns what runs it; by the time that runs, the line has
// been read into the options. It returns the process exit code and writes its
// own errors as one line on standard error.
//
// Threads: each runs on the main thread and owns the threads it starts.

#pragma once

#include <functional>
#include <string_view>

#include <CLI/CLI.hpp>

namespace calvane::cli {

using Run = std::function<int()>;
using AddSubcommand = Run (*)(CLI::App& cli);

// Writes "calvane-cli: <message>" on standard error and returns 1.
int fail(std::string_view message);

// Accepts a finite number from `low` to `high` (above `low` when `low_open`);
// anything else is refused with "needs <what>, not '<text>'".
CLI::Validator number_check(std::string_view what, double low, double high, bool low_open = false);

Run add_devices(CLI::App& cli);
Run add_run(CLI::App& cli);
Run add_denoise(CLI::App& cli);
Run add_bench(CLI::App& cli);
Run add_virtual_microphone(CLI::App& cli);

}  // namespace calvane::cli
