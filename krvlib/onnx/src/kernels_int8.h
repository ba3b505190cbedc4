// The product with 8-bit weights runs on integers: the row of activations is
// rounded to 16 bits, a chunk of K at a time with the chunk's own step, and
// multiplied with the weights in pairs of K (two 16-bit products summed into
// 32 bits, one instruction on every vector set). Integer products cost a
// fraction of widening each weight to float, and 16 bits keep the rounding
// of the activations ~90 dB below them, far under the weights' own.
//
// Included by each kernel variant: internal linkage, never merged.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels.h"

namespace {

using krv::onnx::Q_CHUNK;
using krv::onnx::Q_PANEL;
// A chunk's sums stay within 32 bits: 256 pairs of |q| <= 32767 by |w| <= 127.
static_assert(Q_CHUNK <= 512);
constexpr float Q_MAX = 32767.0f;

// Rounds a[0, len) (len <= Q_CHUNK) to 16 bits in q, padded with a zero to
// an even count. Returns the step (0 when the chunk is all zero). Plain loops
// with a truncating conversion, so that each variant vectorises them.
inline float quantize_chunk(const float* a, int len, std::int16_t* q) {
  float amax = 0.0f;
  int nan = 0;
  for (int p = 0; p < len; ++p) {
    const float v = std::fabs(a[p]);
    nan |= v != v;
    amax = v > amax ? v : amax;
  }
  q[len] = 0;
  if (nan || amax == 0.0f || amax > std::numeric_limits<float>::max()) {
    for (int p = 0; p < len; ++p) q[p] = 0;
    // Non-finite input poisons the outputs, as float arithmetic would.
    return amax == 0.0f && !nan ? 0.0f : std::numeric_limits<float>::quiet_NaN();
  }
  const float inv = Q_MAX / amax;
  for (int p = 0; p < len; ++p) {
    const float x = a[p] * inv;
    q[p] = static_cast<std::int16_t>(static_cast<std::int32_t>(x + (x < 0.0f ? -0.5f : 0.5f)));
  }
  return amax / Q_MAX;
}

// Pair i of the rounded activations, as the 32 bits a broadcast reads.
inline std::int32_t q_pair(const std::int16_t* q, int i) {
  std::int32_t v;
  std::memcpy(&v, q + 2 * i, sizeof v);
  return v;
}

// The loop over rows, chunks of K and panels that every variant shares:
// panel(q, pair_count, b_panel_chunk, width, step, j0, c_panel) adds one
// chunk's products with the panel starting at column j0, scaled by `step`
// and the columns' scales, to C's columns of that panel; the panel's row
// pairs are `width` pairs of bytes apart.
template <typename Panel>
inline void gemm_q_rows(int m, int n, int k, const float* a, int lda, const std::int8_t* b, float* c, int ldc,
                        bool accumulate, Panel&& panel) {
  alignas(64) std::int16_t q[Q_CHUNK + 2];
  for (int r = 0; r < m; ++r) {
    const float* ar = a + static_cast<std::ptrdiff_t>(r) * lda;
    float* cr = c + static_cast<std::ptrdiff_t>(r) * ldc;
    if (!accumulate)
      for (int j = 0; j < n; ++j) cr[j] = 0.0f;
    for (int p0 = 0; p0 < k; p0 += Q_CHUNK) {
      const int len = k - p0 < Q_CHUNK ? k - p0 : Q_CHUNK;
      const float step = quantize_chunk(ar + p0, len, q);
      if (step == 0.0f) continue;
      for (int j0 = 0; j0 < n; j0 += Q_PANEL) {
        const int w = n - j0 < Q_PANEL ? n - j0 : Q_PANEL;
        panel(q, (len + 1) / 2, b + krv::onnx::q_index(k, n, p0, j0), w, step, j0, cr + j0);
      }
    }
  }
}

// The whole product for a vector variant: Block::run<NV>(pairs, q, b, ldb,
// step, scale, c, tail) adds NV vectors of LANES columns (the last one
// masked to `tail`) for one chunk and panel.
template <typename Block, int LANES>
inline void gemm_q_vectors(int m, int n, int k, const float* a, int lda, const std::int8_t* b, const float* scale,
                           float* c, int ldc, bool accumulate) {
  gemm_q_rows(m, n, k, a, lda, b, c, ldc, accumulate,
              [&](const std::int16_t* q, int np, const std::int8_t* bp, int w, float step, int j0, float* cp) {
                const float* sp = scale + j0;
                int j = 0;
                for (; j + Q_PANEL <= w; j += Q_PANEL)
                  Block::template run<Q_PANEL / LANES>(np, q, bp + 2 * j, w, step, sp + j, cp + j, LANES);
                for (; j + LANES <= w; j += LANES) Block::template run<1>(np, q, bp + 2 * j, w, step, sp + j, cp + j, LANES);
                if (j < w) Block::template run<1>(np, q, bp + 2 * j, w, step, sp + j, cp + j, w - j);
              });
}

}  // namespace
