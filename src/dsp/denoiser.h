// The stream adapter around the noise model: the engine hands it any number
// of mono samples per turn, it runs the model on every complete hop, and the
// engine later collects whatever processed samples are ready.
//
// The model itself sits behind HopModel, a strict one-hop-at-a-time interface;
// make_builtin_model (builtin_model.cpp) is the one place that builds the real
// one. Engine thread only: a Denoiser has no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/diagnostics.h"
#include "krv/result.h"

namespace calvane::dsp {

// What the ready line reports about a model.
struct ModelInfo {
  std::size_t hop_size = 0;
  std::size_t fft_size = 0;
  std::uint32_t sr = 0;
  std::size_t lookahead = 0;
};

class HopModel {
 public:
  virtual ~HopModel() = default;
  virtual ModelInfo info() const = 0;
  // Enhances one hop (both spans hold info().hop_size samples) and returns the
  // frame's local signal-to-noise estimate in dB. A failed call leaves the
  // model usable; the caller retries the same hop later.
  virtual krv::Result<float> process(std::span<const float> noisy, std::span<float> enhanced) = 0;
};

// Builds the built-in model with the application's tuning. Slow.
krv::Result<std::unique_ptr<HopModel>> make_builtin_model();

// Waiting input beyond this many hops (a model that keeps failing), and
// processed output beyond it (an output device that has stalled), is dropped
// oldest first: one second at 48 kHz is far more than any healthy turn holds.
inline constexpr std::size_t BACKLOG_HOPS = 100;

class Denoiser {
 public:
  // The built-in model; writes the ready line on success.
  static krv::Result<Denoiser> create(const Diagnostics& diag);
  // Any model (tests, tools); writes the ready line.
  static Denoiser with_model(std::unique_ptr<HopModel> model, const Diagnostics& diag);

  // Appends `samples` and runs the model on every complete hop. On a model
  // error the failing hop stays at the front of in_acc for the next call.
  krv::Result<void> process(std::span<const float> samples);

  // Appends the ready samples, oldest first, to `out` (non-finite samples
  // become 0.0) and forgets them.
  void take_ready(std::vector<float>& out);

  std::size_t in_acc() const { return in_acc_.size(); }
  std::size_t out_ready() const { return out_ready_.size(); }
  float lsnr() const { return lsnr_; }
  bool non_finite() const { return non_finite_; }
  std::size_t hop_size() const { return hop_size_; }
  // The rate the model expects its samples at.
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  explicit Denoiser(std::unique_ptr<HopModel> model);

  std::unique_ptr<HopModel> model_;
  std::size_t hop_size_;
  std::uint32_t sample_rate_;
  std::vector<float> in_acc_;
  std::vector<float> out_ready_;
  std::vector<float> noisy_;
  std::vector<float> enhanced_;
  float lsnr_ = 0.0f;
  bool non_finite_ = false;
};

using DenoiserFactory = std::function<krv::Result<Denoiser>(const Diagnostics&)>;

}  // namespace calvane::dsp
