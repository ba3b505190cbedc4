// Where one-line diagnostics go: a sink the engine and the denoiser write to,
// standard error in the programs (audio/diagnostics.h), a capture in tests.
// Called only from ordinary threads, never from an audio callback.
#pragma once

#include <functional>
#include <string_view>

namespace calvane {

using Diagnostics = std::function<void(std::string_view line)>;

}  // namespace calvane
