// Hop models for tests: scripted outputs and failures, no real network.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "dsp/denoiser.h"

namespace calvane::dsp::testing {

// Scales each hop by `gain`; the hops numbered in `nan_hops` come out with a
// NaN in the middle, and calls while `failing` is set return an error.
class ScriptedModel : public HopModel {
 public:
  explicit ScriptedModel(float gain = 0.5f, std::size_t hop = 480) : gain_(gain), hop_(hop) {}

  ModelInfo info() const override { return {hop_, 2 * hop_, sr, 2}; }
  krv::Result<float> process(std::span<const float> noisy, std::span<float> enhanced) override {
    if (failing) return krv::Error("scripted model failure");
    std::transform(noisy.begin(), noisy.end(), enhanced.begin(), [&](float x) { return x * gain_; });
    if (std::find(nan_hops.begin(), nan_hops.end(), calls) != nan_hops.end())
      enhanced[hop_ / 2] = std::numeric_limits<float>::quiet_NaN();
    ++calls;
    return 10.0f + static_cast<float>(calls);
  }

  std::vector<std::size_t> nan_hops;
  bool failing = false;
  std::size_t calls = 0;
  std::uint32_t sr = 48000;

 private:
  float gain_;
  std::size_t hop_;
};

// A factory that counts its calls and can be told to fail from the n-th call on.
struct CountingFactory {
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  int fail_from = 1 << 30;
  std::vector<std::size_t> nan_hops;

  DenoiserFactory factory() const {
    return [made = made, fail_from = fail_from,
            nan_hops = nan_hops](const Diagnostics& diag) -> krv::Result<Denoiser> {
      if (made->fetch_add(1) >= fail_from) return krv::Error("scripted creation failure");
      auto model = std::make_unique<ScriptedModel>();
      model->nan_hops = nan_hops;
      return Denoiser::with_model(std::move(model), diag);
    };
  }
};

}  // namespace calvane::dsp::testing
