// The model's typed configuration, read from the archive's config.ini.
// Threads: a plain value, read once when a model is built; any thread.

#pragma once

#include <cstddef>
#include <string>

#include "krv/ini.h"
#include "krv/result.h"

namespace krv {

struct ModelParams {
  std::size_t sr = 0;
  std::size_t hop_size = 0;
  std::size_t fft_size = 0;
  std::size_t min_nb_erb_freqs = 0;
  std::size_t nb_erb = 0;
  std::size_t nb_df = 0;
  std::size_t df_order = 0;
  std::size_t conv_lookahead = 0;
  std::size_t df_lookahead = 0;
  std::size_t conv_ch = 0;
  float norm_alpha = 0.0F;
  // The local-SNR bounds of the enhancement stages, in dB: below min_lsnr_db
  // the frame is silenced, above max_lsnr_erb_db it passes unchanged, above
  // max_lsnr_df_db it gets the band gains only. Training chooses them and
  // writes them into [korvalin]; an archive without them gets the values every
  // model before them was trained with.
  float min_lsnr_db = 0.0F;
  float max_lsnr_erb_db = 0.0F;
  float max_lsnr_df_db = 0.0F;
  std::string model_type;
  std::size_t freq_bins = 0;  // fft_size / 2 + 1
  std::size_t lookahead = 0;  // max(conv_lookahead, df_lookahead)

  // Reads [df], [korvalin] and [train] in a fixed order and returns the first
  // error met: a missing section or key, a malformed number (the number
  // parser's own text, e.g. "invalid digit found in string"), a value out of
  // its range (naming it, e.g. "hop_size = 0 is out of range: it must be from
  // 1 to 8192"; each size is checked as it is read, so that nothing is ever
  // sized from an unchecked one), or a model type other than "korvalin3".
  static Result<ModelParams> read(const IniDocument& config);
};

// The smoothing factor for a time constant of tau seconds at one update per
// hop: exp(-hop/sr/tau) rounded to the fewest decimals (at least three) that
// keep it below 1. Fails when no rounding up to nine decimals does.
Result<float> norm_alpha_from_tau(std::size_t hop_size, std::size_t sr, float tau);

}  // namespace krv
