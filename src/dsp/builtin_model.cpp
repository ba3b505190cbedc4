// The one place where the built-in noise model is built. Until the network
// runtime is linked in, there is no model, and the engine passes audio
// through unchanged.
#include "dsp/denoiser.h"

namespace calvane::dsp {

krv::Result<std::unique_ptr<HopModel>> make_builtin_model() {
  return krv::Error("model runtime not available");
}

}  // namespace calvane::dsp
