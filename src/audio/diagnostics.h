// Where the engine's one-line diagnostics go: standard error in the programs,
// a capture in tests. Called only from ordinary threads, never from an audio
// callback.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace calvane::audio {

using Diagnostics = std::function<void(std::string_view line)>;

// One write per line, so lines from different threads never interleave.
inline void write_stderr_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

inline Diagnostics stderr_diagnostics() { return &write_stderr_line; }

}  // namespace calvane::audio
