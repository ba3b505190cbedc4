// The right-hand operand of a matrix product with constant weights (recurrent
// and linear layers). Prepacked into panels of 64 columns, each panel's rows
// contiguous, so that a frame (one row of activations) streams the weights
// front to back instead of striding across pages; stored in float32 or, on
// request, IEEE half precision (half the bytes, widened in the kernel) or 8-bit
// integers with one scale per column (a quarter of the bytes; each output sums
// unscaled and is scaled once). The packed values are immutable and shared by
// copies.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "half.h"
#include "kernels.h"
#include "krv/onnx/network.h"

namespace krv::onnx {

class Weights {
 public:
  static constexpr int PANEL = 64;

  Weights() = default;
  // `values` is the row-major [k, n] matrix.
  Weights(const float* values, int k, int n, WeightFormat format) : Weights(values, n, 1, k, n, format) {}
  // Element (p, j) of the [k, n] matrix is values[p * row_step + j * col_step],
  // so a transposed source packs without an intermediate copy.
  Weights(const float* values, std::ptrdiff_t row_step, std::ptrdiff_t col_step, int k, int n,
          WeightFormat format)
      : k_(k), n_(n), format_(n < NARROW ? WeightFormat::Float32 : format), narrow_(n < NARROW) {
    if (narrow_) {
      f_ = std::make_shared<const std::vector<float>>(columns(values, row_step, col_step));
      return;
    }
    switch (format_) {
      case WeightFormat::Float32:
        f_ = std::make_shared<const std::vector<float>>(pack<float>(values, row_step, col_step));
        break;
      case WeightFormat::Half:
        h_ = std::make_shared<const std::vector<std::uint16_t>>(
            pack<std::uint16_t>(values, row_step, col_step));
        break;
      case WeightFormat::Int8: {
        auto scale = column_scales(values, row_step, col_step);
        q_ = std::make_shared<const std::vector<std::int8_t>>(pack_fours(values, row_step, col_step, scale));
        f_ = std::make_shared<const std::vector<float>>(std::move(scale));
        break;
      }
    }
  }
  std::size_t size() const { return static_cast<std::size_t>(k_) * static_cast<std::size_t>(n_); }
  bool empty() const { return k_ == 0 || n_ == 0; }
  int rows() const { return k_; }
  int cols() const { return n_; }

  // C[m, n] = (accumulate ? C : 0) + A[m, k] * this.
  void gemm(int m, const float* a, int lda, float* c, int ldc, bool accumulate) const {
    if (narrow_) {
      for (int r = 0; r < m; ++r)
        for (int j = 0; j < n_; ++j) {
          float& out = c[static_cast<std::ptrdiff_t>(r) * ldc + j];
          out = (accumulate ? out : 0.0f) +
                dot(a + static_cast<std::ptrdiff_t>(r) * lda,
                    f_->data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(k_));
        }
      return;
    }
    const Kernels& kern = kernels();
    if (format_ == WeightFormat::Int8) {
      // One call for all panels: the kernel rounds the activations once.
      kern.gemm_q(m, n_, k_, a, lda, q_->data(), f_->data(), spread_, c, ldc, accumulate);
      return;
    }
    for (int j0 = 0; j0 < n_; j0 += PANEL) {
      const int w = std::min(PANEL, n_ - j0);
      const std::size_t off = static_cast<std::size_t>(j0) * static_cast<std::size_t>(k_);
      if (format_ == WeightFormat::Half)
        kern.gemm_h(m, w, k_, a, lda, h_->data() + off, w, c + j0, ldc, accumulate);
      else kern.gemm(m, w, k_, a, lda, f_->data() + off, w, c + j0, ldc, accumulate);
    }
  }

 private:
  // Fewer columns than a vector holds (a layer with a single output): kept
  // column by column in float32 and reduced as dot products, since a panel
  // that narrow would run one long dependent chain.
  static constexpr int NARROW = 8;

  std::vector<float> columns(const float* values, std::ptrdiff_t row_step, std::ptrdiff_t col_step) const {
    std::vector<float> out(size());
    for (int j = 0; j < n_; ++j)
      for (int p = 0; p < k_; ++p)
        out[static_cast<std::size_t>(j) * static_cast<std::size_t>(k_) + static_cast<std::size_t>(p)] =
            values[p * row_step + j * col_step];
    return out;
  }

  // Eight partial sums, so the compiler vectorises the reduction.
  float dot(const float* a, const float* col) const {
    float part[8] = {};
    int p = 0;
    for (; p + 8 <= k_; p += 8)
      for (int l = 0; l < 8; ++l) part[l] += a[p + l] * col[p + l];
    float sum = 0.0f;
    for (; p < k_; ++p) sum += a[p] * col[p];
    for (float v : part) sum += v;
    return sum;
  }

  // Symmetric, per column: the largest magnitude maps to 127. Walks the
  // source in memory order, each loop over contiguous values so that it runs
  // as vectors (the loads of a large model spent most of their time here).
  // Also measures the spread, the columns' mean (max / rms)^2, which bounds
  // the chunks of activations the kernel rounds to 8 bits (see
  // kernels_int8.h).
  std::vector<float> column_scales(const float* values, std::ptrdiff_t row_step, std::ptrdiff_t col_step) {
    std::vector<float> scale(static_cast<std::size_t>(n_), 0.0f);
    std::vector<double> energy(static_cast<std::size_t>(n_), 0.0);
    if (std::abs(col_step) <= std::abs(row_step)) {
      for (int p = 0; p < k_; ++p) {
        const float* row = values + p * row_step;
        for (int j = 0; j < n_; ++j) {
          const float v = std::fabs(row[j * col_step]);
          scale[static_cast<std::size_t>(j)] = std::max(scale[static_cast<std::size_t>(j)], v);
          energy[static_cast<std::size_t>(j)] += static_cast<double>(v) * v;
        }
      }
    } else {
      for (int j = 0; j < n_; ++j) {
        const float* col = values + j * col_step;
        float s = 0.0f;
        double e = 0.0;
        for (int p = 0; p < k_; ++p) s = std::max(s, std::fabs(col[p * row_step]));
        // In order, as the rows' walk sums: the spread does not depend on the layout.
        for (int p = 0; p < k_; ++p) {
          const float v = std::fabs(col[p * row_step]);
          e += static_cast<double>(v) * v;
        }
        scale[static_cast<std::size_t>(j)] = s;
        energy[static_cast<std::size_t>(j)] = e;
      }
    }
    double spread = 0.0;
    int counted = 0;
    for (std::size_t j = 0; j < scale.size(); ++j)
      if (energy[j] > 0.0 && std::isfinite(energy[j])) {
        spread += static_cast<double>(scale[j]) * scale[j] * k_ / energy[j];
        ++counted;
      }
    spread_ = counted ? static_cast<float>(spread / counted) : std::numeric_limits<float>::infinity();
    for (float& s : scale) s /= 127.0f;
    return scale;
  }

  // std::lround of v / s clamped to 127, for `count` values `step` apart,
  // into `out`; NaN weights, and every weight of a column without a positive
  // scale, become 0. The truncated value and the remainder (exact below 2^23)
  // round half away from zero as lround does, in arithmetic that vectorises,
  // and the sums are narrowed to bytes in a second loop that does too.
  static void round_q(const float* v, std::ptrdiff_t step, const float* s, std::ptrdiff_t s_step, int count,
                      std::int32_t* wide, std::int8_t* out) {
    for (int i = 0; i < count; ++i) {
      const float si = s[i * s_step];
      float x = v[i * step] / si;
      x = x < -127.0f ? -127.0f : x;
      x = x > 127.0f ? 127.0f : x;
      x = si > 0.0f ? x : 0.0f;
      x = x == x ? x : 0.0f;
      const auto t = static_cast<std::int32_t>(x);
      const float rest = x - static_cast<float>(t);
      wide[i] = t + (rest >= 0.5f ? 1 : 0) - (rest <= -0.5f ? 1 : 0);
    }
    for (int i = 0; i < count; ++i) out[i] = static_cast<std::int8_t>(wide[i]);
  }

  // 8-bit weights in the kernels' layout (see q_index); padding stays zero.
  // Rounded first in the source's order, a contiguous loop per row or column,
  // then laid out.
  std::vector<std::int8_t> pack_fours(const float* values, std::ptrdiff_t row_step, std::ptrdiff_t col_step,
                                      const std::vector<float>& scale) const {
    const bool by_column = std::abs(row_step) < std::abs(col_step);
    // [k, n] row-major, or [n, k] for a source whose columns are contiguous.
    std::vector<std::int8_t> rounded(size());
    const auto uk = static_cast<std::size_t>(k_), un = static_cast<std::size_t>(n_);
    std::vector<std::int32_t> wide(static_cast<std::size_t>(std::max(k_, n_)));
    if (by_column) {
      for (int j = 0; j < n_; ++j)
        round_q(values + j * col_step, row_step, &scale[static_cast<std::size_t>(j)], 0, k_, wide.data(),
                rounded.data() + static_cast<std::size_t>(j) * uk);
    } else {
      for (int p = 0; p < k_; ++p)
        round_q(values + p * row_step, col_step, scale.data(), 1, n_, wide.data(),
                rounded.data() + static_cast<std::size_t>(p) * un);
    }
    auto at = [&](int p, int j) {
      return by_column ? rounded[static_cast<std::size_t>(j) * uk + static_cast<std::size_t>(p)]
                       : rounded[static_cast<std::size_t>(p) * un + static_cast<std::size_t>(j)];
    };
    std::vector<std::int8_t> packed(q_size(k_, n_), 0);
    for (int p0 = 0; p0 < k_; p0 += Q_CHUNK) {
      const int rows = std::min(Q_CHUNK, k_ - p0);
      for (int j0 = 0; j0 < n_; j0 += Q_PANEL) {
        const int w = std::min(Q_PANEL, n_ - j0);
        std::int8_t* out = packed.data() + q_index(k_, n_, p0, j0);
        for (int i = 0; i < rows; i += 4)
          for (int j = j0; j < j0 + w; ++j, out += 4) {
            if (by_column && i + 4 <= rows) {
              std::memcpy(out, &rounded[static_cast<std::size_t>(j) * uk + static_cast<std::size_t>(p0 + i)],
                          4);
              continue;
            }
            for (int t = 0; t < 4 && i + t < rows; ++t) out[t] = at(p0 + i + t, j);
          }
      }
    }
    return packed;
  }

  template <typename T>
  std::vector<T> pack(const float* values, std::ptrdiff_t row_step, std::ptrdiff_t col_step) const {
    std::vector<T> packed(size());
    std::size_t at = 0;
    for (int j0 = 0; j0 < n_; j0 += PANEL) {
      const int w = std::min(PANEL, n_ - j0);
      for (int p = 0; p < k_; ++p) {
        const float* row = values + p * row_step + j0 * col_step;
        for (int j = 0; j < w; ++j) {
          const float v = row[j * col_step];
          if constexpr (std::is_same_v<T, float>) packed[at++] = v;
          else packed[at++] = float_to_half(v);
        }
      }
    }
    return packed;
  }

  int k_ = 0, n_ = 0;
  WeightFormat format_ = WeightFormat::Float32;
  bool narrow_ = false;
  // See column_scales.
  float spread_ = 0.0f;
  // Float32 values, or the column scales of 8-bit ones.
  std::shared_ptr<const std::vector<float>> f_;
  std::shared_ptr<const std::vector<std::uint16_t>> h_;
  std::shared_ptr<const std::vector<std::int8_t>> q_;
};

// Packed weights shared by the several builds of one operator while a network
// loads (the streaming analysis builds every node more than once). Only
// tensors registered as sources are cached: they stay unchanged, at the same
// address, for the whole load; anything else is packed afresh.
class PackCache {
 public:
  void add_source(const void* tensor) { sources_.insert(tensor); }

  // `tag` tells apart the different packings of one tensor.
  template <typename Make>
  Weights get(const void* tensor, int tag, WeightFormat format, Make make) {
    if (!sources_.count(tensor)) return make();
    const auto key = std::make_tuple(tensor, tag, format);
    auto it = packed_.find(key);
    if (it == packed_.end()) it = packed_.emplace(key, make()).first;
    return it->second;
  }

 private:
  std::set<const void*> sources_;
  std::map<std::tuple<const void*, int, WeightFormat>, Weights> packed_;
};

}  // namespace krv::onnx
