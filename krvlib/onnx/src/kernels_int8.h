// The product with 8-bit weights runs on 8-bit integers: the row of
// activations is rounded, a chunk of K at a time, to [-127, 127] over the
// chunk's largest magnitude, and multiplied with the weights four at a time
// (signed bytes: the activation's magnitude by the weight carrying its sign,
// summed into 32 bits; two instructions for 32 products on AVX2, one for 64
// with VNNI), four times the products per instruction of widening each
// weight to float.
//
// Rounding the activations to 8 bits costs about what rounding the weights
// costs when the chunk is as flat as a typical weight column: the error of a
// sum from the activations' rounding grows with amax^2 * nonzero / sum(a^2),
// the weights' with the column's (max / rms)^2. The weights' mean such ratio
// (`spread`, measured once when they are packed) bounds the chunks rounded to
// 8 bits; a chunk with outliers (the sparse maps of a convolution, one large
// value among small ones) is rounded to 16 bits and multiplied in pairs of
// 16-bit products instead (one instruction for 16 products on AVX2), so that
// the error it adds stays far under the weights' own.
//
// Included by each kernel variant: internal linkage, never merged.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "kernels.h"

namespace {

using krv::onnx::Q_CHUNK;
using krv::onnx::Q_PANEL;
// A chunk's sums stay within 32 bits: Q_CHUNK products of at most 32767 * 127.
static_assert(Q_CHUNK <= 512 && Q_CHUNK % 4 == 0);
constexpr float Q_MAX = 127.0f;
constexpr float Q_WIDE = 32767.0f;

struct QChunk {
  float step = 0.0f;  // 0: the chunk is all zero; NaN: it holds a non-finite value
  bool wide = false;  // rounded to 16 bits
  // Rounded to 8 bits and none negative: the magnitudes are the values, so
  // the products need no signs moved onto the weights.
  bool positive = false;
};

// Rounds a[0, len) (len <= Q_CHUNK) to 8 bits in q or, where `spread` asks
// for it, to 16 bits in wide; padded with zeros to a multiple of four. Plain
// loops with a truncating conversion, so that each variant vectorises them.
inline QChunk quantize_chunk(const float* a, int len, float spread, std::int8_t* q, std::int16_t* wide) {
  // The scan for the chunk's largest and smallest value, its nonzero count
  // and any non-finite value (which makes `poison` NaN). The compiler keeps
  // these running reductions scalar: the vector variants take eight lanes at
  // a time, then the lanes and the rest fold as the scalar loop would.
  float amax_l[8] = {}, amin_l[8] = {}, nonzero_l[8] = {}, poison_l[8] = {};
  int p8 = 0;
#if defined(__AVX2__)
  {
    const __m256 zero = _mm256_setzero_ps(), signbit = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
    __m256 vmax = zero, vmin = zero, vcount = zero, vpoison = zero;
    for (; p8 + 8 <= len; p8 += 8) {
      const __m256 x = _mm256_loadu_ps(a + p8), v = _mm256_andnot_ps(signbit, x);
      vmax = _mm256_max_ps(v, vmax);  // v > max ? v : max, as below
      vmin = _mm256_min_ps(x, vmin);
      vcount = _mm256_add_ps(vcount, _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_NEQ_UQ), one));
      vpoison = _mm256_add_ps(vpoison, _mm256_mul_ps(x, zero));
    }
    _mm256_storeu_ps(amax_l, vmax);
    _mm256_storeu_ps(amin_l, vmin);
    _mm256_storeu_ps(nonzero_l, vcount);
    _mm256_storeu_ps(poison_l, vpoison);
  }
#endif
  for (int p = p8; p < len; ++p) {
    const float x = a[p], v = std::fabs(x);
    amax_l[0] = v > amax_l[0] ? v : amax_l[0];
    amin_l[0] = x < amin_l[0] ? x : amin_l[0];
    nonzero_l[0] += v != 0.0f ? 1.0f : 0.0f;
    poison_l[0] += x * 0.0f;
  }
  float amax = 0.0f, amin = 0.0f, count = 0.0f, poison = 0.0f, energy_l[8] = {};
  for (int l = 0; l < 8; ++l) {
    amax = amax_l[l] > amax ? amax_l[l] : amax;
    amin = amin_l[l] < amin ? amin_l[l] : amin;
    count += nonzero_l[l];
    poison += poison_l[l];
  }
  const bool nan = poison != poison, negative = amin < 0.0f;
  const int nonzero = static_cast<int>(count);
  for (int p = len; p % 4 != 0; ++p) q[p] = 0;
  if (nan || amax == 0.0f || amax > std::numeric_limits<float>::max()) {
    for (int p = 0; p < len; ++p) q[p] = 0;
    // Non-finite input poisons the outputs, as float arithmetic would.
    return {amax == 0.0f && !nan ? 0.0f : std::numeric_limits<float>::quiet_NaN(), false};
  }
  // In steps of 8 bits, squared: no overflow.
  const float inv = Q_MAX / amax;
  for (p8 = 0; p8 + 8 <= len; p8 += 8)
    for (int l = 0; l < 8; ++l) {
      const float x = a[p8 + l] * inv;
      energy_l[l] += x * x;
    }
  for (int p = p8; p < len; ++p) {
    const float x = a[p] * inv;
    energy_l[0] += x * x;
  }
  float energy = 0.0f;
  for (float e : energy_l) energy += e;
  if (Q_MAX * Q_MAX * static_cast<float>(nonzero) <= spread * energy) {
    for (int p = 0; p < len; ++p) {
      const float x = a[p] * inv;
      q[p] = static_cast<std::int8_t>(static_cast<std::int32_t>(x + (x < 0.0f ? -0.5f : 0.5f)));
    }
    return {amax / Q_MAX, false, !negative};
  }
  const float inv_wide = Q_WIDE / amax;
  for (int p = 0; p < len; ++p) {
    const float x = a[p] * inv_wide;
    wide[p] = static_cast<std::int16_t>(static_cast<std::int32_t>(x + (x < 0.0f ? -0.5f : 0.5f)));
  }
  for (int p = len; p % 4 != 0; ++p) wide[p] = 0;
  return {amax / Q_WIDE, true};
}

// Four rounded activations, as the bits a broadcast reads.
inline std::int32_t q_four(const std::int8_t* q, int i) {
  std::int32_t v;
  std::memcpy(&v, q + 4 * i, sizeof v);
  return v;
}
inline std::int64_t q_four(const std::int16_t* q, int i) {
  std::int64_t v;
  std::memcpy(&v, q + 4 * i, sizeof v);
  return v;
}

// The fours of a rounded chunk that hold a nonzero value, moved to the front
// of the chunk: four t came from the chunk's four at[t]. The recurrent
// layers' rectified inputs leave about 60 % of their fours zero, and a zero
// four adds nothing to any sum, so the products skip them and stay exact.
struct QFours {
  const std::uint16_t* at;
  int count;
};

template <typename T>
inline QFours live_fours(T* v, int len, std::uint16_t* at) {
  int count = 0;
  for (int i = 0; i < (len + 3) / 4; ++i) {
    if (v[4 * i] == 0 && v[4 * i + 1] == 0 && v[4 * i + 2] == 0 && v[4 * i + 3] == 0) continue;
    for (int t = 0; t < 4; ++t) v[4 * count + t] = v[4 * i + t];
    at[count++] = static_cast<std::uint16_t>(i);
  }
  return {at, count};
}

// The loop over rows, chunks of K and panels that every variant shares:
// panel(q, wide, fours, b_panel_chunk, width, chunk, j0, c_panel) adds one
// chunk's products with the panel starting at column j0, scaled by the
// chunk's step and the columns' scales, to C's columns of that panel (from
// q, or from wide where chunk.wide: their live fours, see QFours); the
// panel's fours of rows are `width` fours of bytes apart.
template <typename Panel>
inline void gemm_q_rows(int m, int n, int k, const float* a, int lda, const std::int8_t* b, float spread,
                        float* c, int ldc, bool accumulate, Panel&& panel) {
  alignas(64) std::int8_t q[Q_CHUNK + 4];
  alignas(64) std::int16_t wide[Q_CHUNK + 4];
  std::uint16_t at[Q_CHUNK / 4];
  for (int row = 0; row < m; ++row) {
    const float* ar = a + static_cast<std::ptrdiff_t>(row) * lda;
    float* cr = c + static_cast<std::ptrdiff_t>(row) * ldc;
    if (!accumulate)
      for (int j = 0; j < n; ++j) cr[j] = 0.0f;
    for (int p0 = 0; p0 < k; p0 += Q_CHUNK) {
      const int len = k - p0 < Q_CHUNK ? k - p0 : Q_CHUNK;
      const QChunk chunk = quantize_chunk(ar + p0, len, spread, q, wide);
      if (chunk.step == 0.0f) continue;
      const QFours fours = chunk.wide ? live_fours(wide, len, at) : live_fours(q, len, at);
      for (int j0 = 0; j0 < n; j0 += Q_PANEL) {
        const int w = n - j0 < Q_PANEL ? n - j0 : Q_PANEL;
        panel(q, wide, fours, b + krv::onnx::q_index(k, n, p0, j0), w, chunk, j0, cr + j0);
      }
    }
  }
}

// One chunk and panel for a vector variant, NV vectors of LANES columns at a
// time: Block::run<NV, WIDE, POSITIVE>(fours, q, wide, b, width, step, scale,
// c, tail) (the last vector masked to `tail`; POSITIVE: see QChunk).
template <typename Block, int LANES, int NV, bool WIDE, bool POSITIVE = false>
inline void q_panel(const std::int8_t* q, const std::int16_t* wide, QFours fours, const std::int8_t* b, int w,
                    float step, const float* scale, float* c) {
  int j = 0;
  for (; j + NV * LANES <= w; j += NV * LANES)
    Block::template run<NV, WIDE, POSITIVE>(fours, q, wide, b + 4 * j, w, step, scale + j, c + j, LANES);
  for (; j + LANES <= w; j += LANES)
    Block::template run<1, WIDE, POSITIVE>(fours, q, wide, b + 4 * j, w, step, scale + j, c + j, LANES);
  if (j < w)
    Block::template run<1, WIDE, POSITIVE>(fours, q, wide, b + 4 * j, w, step, scale + j, c + j, w - j);
}

// The whole product for a vector variant; 16-bit chunks take half the
// columns at a time, as their sums take twice the registers.
template <typename Block, int LANES>
inline void gemm_q_vectors(int m, int n, int k, const float* a, int lda, const std::int8_t* b,
                           const float* scale, float spread, float* c, int ldc, bool accumulate) {
  constexpr int NV = Q_PANEL / LANES;
  gemm_q_rows(m, n, k, a, lda, b, spread, c, ldc, accumulate,
              [&](const std::int8_t* q, const std::int16_t* wide, QFours fours, const std::int8_t* bp, int w,
                  QChunk chunk, int j0, float* cp) {
                if (chunk.wide)
                  q_panel<Block, LANES, NV / 2, true>(q, wide, fours, bp, w, chunk.step, scale + j0, cp);
                else if (chunk.positive)
                  q_panel<Block, LANES, NV, false, true>(q, wide, fours, bp, w, chunk.step, scale + j0, cp);
                else q_panel<Block, LANES, NV, false>(q, wide, fours, bp, w, chunk.step, scale + j0, cp);
              });
}

}  // namespace
