// The real noise model behind the denoiser's HopModel interface.
//
// Threads: building a model may run on any thread (the engine builds off the
// real-time thread); a built model is used by one thread at a time.

#pragma once

#include <memory>

#include "dsp/denoiser.h"
#include "krv/archive.h"
#include "krv/model.h"

namespace calvane::dsp {

// The application's fixed tuning: the model's defaults (mono, no attenuation
// limit) with the post-filter on and 8-bit weights.
krv::ModelTuning application_tuning();

// Any archive of the model's layout with any tuning (the file tool, tests).
krv::Result<std::unique_ptr<HopModel>> make_model(krv::ModelArchive archive, const krv::ModelTuning& tuning);

}  // namespace calvane::dsp
