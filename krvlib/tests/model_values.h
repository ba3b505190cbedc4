// The values every configuration of our model carries (the fixture's and the
// built-in archive's).
#pragma once

#include <gtest/gtest.h>

#include "krv/params.h"

namespace krv::testing {

inline void expect_model_values(const ModelParams& p) {
  EXPECT_EQ(p.sr, 48000U);
  EXPECT_EQ(p.hop_size, 480U);
  EXPECT_EQ(p.fft_size, 960U);
  EXPECT_EQ(p.min_nb_erb_freqs, 2U);
  EXPECT_EQ(p.nb_erb, 32U);
  EXPECT_EQ(p.nb_df, 96U);
  EXPECT_EQ(p.df_order, 5U);
  EXPECT_EQ(p.conv_lookahead, 2U);
  EXPECT_EQ(p.df_lookahead, 2U);
  EXPECT_EQ(p.conv_ch, 64U);
  EXPECT_EQ(p.norm_alpha, 0.99F);
  EXPECT_EQ(p.min_lsnr_db, -10.0F);
  EXPECT_EQ(p.max_lsnr_erb_db, 30.0F);
  EXPECT_EQ(p.max_lsnr_df_db, 20.0F);
  EXPECT_EQ(p.model_type, "korvalin3");
  EXPECT_EQ(p.freq_bins, 481U);
  EXPECT_EQ(p.lookahead, 2U);
}

}  // namespace krv::testing
