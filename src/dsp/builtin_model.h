// The real noise model behind the denoiser's HopModel interface.
#pragma once

#include <memory>

#include "dsp/denoiser.h"
#include "krv/archive.h"
#include "krv/model.h"

namespace calvane::dsp {

// The application's fixed tuning: mono, no attenuation limit, no post-filter.
krv::ModelTuning application_tuning();

// Any archive of the model's layout with any tuning (the file tool, tests).
krv::Result<std::unique_ptr<HopModel>> make_model(krv::ModelArchive archive, const krv::ModelTuning& tuning);

}  // namespace calvane::dsp
