// The right-hand operand of a matrix product with constant weights (recurrent
// and linear layers). Prepacked into panels of 64 columns, each panel's rows
// contiguous, so that a frame (one row of activations) streams the weights
// front to back instead of striding across pages; stored in float32 or, on
// request, IEEE half precision (half the bytes, widened in the kernel).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "half.h"
#include "kernels.h"

namespace krv::onnx {

class Weights {
 public:
  static constexpr int PANEL = 64;

  Weights() = default;
  // `values` is the row-major [k, n] matrix.
  Weights(const float* values, int k, int n, bool half) : k_(k), n_(n), half_(half) {
    std::vector<float> packed(static_cast<std::size_t>(k) * static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (int j0 = 0; j0 < n; j0 += PANEL) {
      const int w = std::min(PANEL, n - j0);
      for (int p = 0; p < k; ++p)
        for (int j = 0; j < w; ++j) packed[at++] = values[static_cast<std::size_t>(p) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j0 + j)];
    }
    if (!half) {
      f_ = std::move(packed);
      return;
    }
    h_.resize(packed.size());
    for (std::size_t q = 0; q < packed.size(); ++q) h_[q] = float_to_half(packed[q]);
  }
  std::size_t size() const { return half_ ? h_.size() : f_.size(); }
  bool empty() const { return k_ == 0 || n_ == 0; }
  int rows() const { return k_; }
  int cols() const { return n_; }

  // C[m, n] = (accumulate ? C : 0) + A[m, k] * this.
  void gemm(int m, const float* a, int lda, float* c, int ldc, bool accumulate) const {
    const Kernels& kern = kernels();
    for (int j0 = 0; j0 < n_; j0 += PANEL) {
      const int w = std::min(PANEL, n_ - j0);
      const std::size_t off = static_cast<std::size_t>(j0) * static_cast<std::size_t>(k_);
      if (half_) kern.gemm_h(m, w, k_, a, lda, h_.data() + off, w, c + j0, ldc, accumulate);
      else kern.gemm(m, w, k_, a, lda, f_.data() + off, w, c + j0, ldc, accumulate);
    }
  }

 private:
  int k_ = 0, n_ = 0;
  bool half_ = false;
  std::vector<float> f_;
  std::vector<std::uint16_t> h_;
};

}  // namespace krv::onnx
