/*
 * Cuts a stream of samples into hops for the model and queues the results. process fills in_acc_,
 * runs the model through two hop-sized scratch buffers and appends to out_ready_, which take_ready
 * empties. Both queues are capped, so neither a failing model nor uncollected output makes them
 * grow without end.
 */
#include "dsp/denoiser.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <string>

namespace calvane::dsp {
namespace {

// NaN or ±infinity: exponent bits all set.
bool is_finite_bits(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) < 0x7f800000u; }

void drop_oldest_beyond(std::vector<float>& v, std::size_t limit) {
  if (v.size() > limit) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace

// model_ is declared first and so initialised first; the other two initialisers read the model
// through it.
Denoiser::Denoiser(std::unique_ptr<HopModel> model)
    : model_(std::move(model)), hop_size_(model_->info().hop_size), sample_rate_(model_->info().sr) {
  assert(hop_size_ > 0);
  in_acc_.reserve(4 * hop_size_);
  out_ready_.reserve(4 * hop_size_);
  noisy_.assign(hop_size_, 0.0f);
  enhanced_.assign(hop_size_, 0.0f);
}

krv::Result<Denoiser> Denoiser::create(const Diagnostics& diag) {
  auto model = make_builtin_model();
  if (!model) return model.take_error();
  return with_model(std::move(model).value(), diag);
}

Denoiser Denoiser::with_model(std::unique_ptr<HopModel> model, const Diagnostics& diag) {
  const ModelInfo i = model->info();
  if (diag)
    diag("[denoiser] KVN3 ready: hop=" + std::to_string(i.hop_size) + " fft=" + std::to_string(i.fft_size) +
         " sr=" + std::to_string(i.sr) + " lookahead=" + std::to_string(i.lookahead));
  return Denoiser(std::move(model));
}

krv::Result<void> Denoiser::process(std::span<const float> samples) {
  in_acc_.insert(in_acc_.end(), samples.begin(), samples.end());
  drop_oldest_beyond(in_acc_, BACKLOG_HOPS * hop_size_);
  // Counts consumed samples so that the queue is shifted once, after the loop. With a hop of 480,
  // 1000 waiting samples give two runs: done reaches 960 and 40 samples stay for the next call.
  std::size_t done = 0;
  krv::Result<void> result;
  while (in_acc_.size() - done >= hop_size_) {
    std::copy_n(in_acc_.begin() + static_cast<std::ptrdiff_t>(done), hop_size_, noisy_.begin());
    auto lsnr = model_->process(noisy_, enhanced_);
    if (!lsnr) {
      result = lsnr.take_error();
      break;
    }
    lsnr_ = *lsnr;
    // Stays set once raised. The samples are queued unchanged; take_ready replaces the bad ones.
    if (!std::all_of(enhanced_.begin(), enhanced_.end(), is_finite_bits)) non_finite_ = true;
    out_ready_.insert(out_ready_.end(), enhanced_.begin(), enhanced_.end());
    done += hop_size_;
  }
  // Runs after a model error too, so hops already enhanced are not processed twice.
  in_acc_.erase(in_acc_.begin(), in_acc_.begin() + static_cast<std::ptrdiff_t>(done));
  drop_oldest_beyond(out_ready_, BACKLOG_HOPS * hop_size_);
  return result;
}

void Denoiser::take_ready(std::vector<float>& out) {
  for (const float x : out_ready_) out.push_back(is_finite_bits(x) ? x : 0.0f);
  out_ready_.clear();
}

}  // namespace calvane::dsp
