// The kernels for AVX2 with FMA and F16C (this file alone is built with those flags).
// The matrix product is written with intrinsics: compilers spill the
// accumulators of the generic register block to the stack.
#include <immintrin.h>

#define KRV_OWN_GEMM

#include "kernels_impl.h"

namespace krv::onnx {
namespace {

// Mask with the first `n` (1..8) lanes on.
inline __m256i lane_mask(int n) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx);
}

inline __m256 load_b(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load_b(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256 load_b_tail(const float* p, __m256i mask, int) { return _mm256_maskload_ps(p, mask); }
inline __m256 load_b_tail(const std::uint16_t* p, __m256i, int tail) {
  alignas(16) std::uint16_t tmp[8] = {};
  for (int j = 0; j < tail; ++j) tmp[j] = p[j];
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(tmp)));
}

// MR rows of C by NV vectors of 8 columns; the last vector is masked when
// `tail` is below 8. The accumulators are one flat array, indexed only by
// constants once unrolled: GCC keeps a two-dimensional one in memory and
// stores every sum back on each step of K.
template <int MR, int NV, typename TB>
inline void block(int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc, bool accumulate,
                  int tail) {
  const __m256i mask = lane_mask(tail);
  const bool masked = tail < 8;
  __m256 acc[MR * NV];
#pragma GCC unroll 32
  for (int i = 0; i < MR * NV; ++i) {
    const int r = i / NV, v = i % NV;
    const float* cp = c + r * ldc + 8 * v;
    acc[i] = !accumulate               ? _mm256_setzero_ps()
             : (v == NV - 1 && masked) ? _mm256_maskload_ps(cp, mask)
                                       : _mm256_loadu_ps(cp);
  }
  for (int p = 0; p < k; ++p) {
    const TB* bp = b + static_cast<std::ptrdiff_t>(p) * ldb;
    __m256 bv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v)
      bv[v] = (v == NV - 1 && masked) ? load_b_tail(bp + 8 * v, mask, tail) : load_b(bp + 8 * v);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + static_cast<std::ptrdiff_t>(r) * lda + p);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r * NV + v] = _mm256_fmadd_ps(av, bv[v], acc[r * NV + v]);
    }
  }
#pragma GCC unroll 32
  for (int i = 0; i < MR * NV; ++i) {
    const int r = i / NV, v = i % NV;
    float* cp = c + r * ldc + 8 * v;
    if (v == NV - 1 && masked) _mm256_maskstore_ps(cp, mask, acc[i]);
    else _mm256_storeu_ps(cp, acc[i]);
  }
}

template <int MR, typename TB>
inline void row_block(int n, int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
                      bool accumulate) {
  int j = 0;
  if constexpr (MR == 1) {
    for (; j + 64 <= n; j += 64) block<1, 8, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
    for (; j + 32 <= n; j += 32) block<1, 4, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
  } else if constexpr (MR < 8) {
    for (; j + 16 <= n; j += 16) block<MR, 2, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
  }
  for (; j + 8 <= n; j += 8) block<MR, 1, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
  if (j < n) block<MR, 1, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, n - j);
}

template <typename TB>
void gemm_any_avx2(int m, int n, int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
                   bool accumulate) {
  int r = 0;
  // Taller blocks where the rows are many (a convolution's output channels):
  // each loaded row of B then feeds more products per broadcast of A. 6 x 16
  // and 8 x 8 fill twelve and eight of the sixteen registers with sums.
  if (n >= 16)
    for (; r + 6 <= m && m - r != 8; r += 6)
      row_block<6, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                       c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
  else
    for (; r + 8 <= m; r += 8)
      row_block<8, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                       c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
  for (; r + 4 <= m; r += 4)
    row_block<4, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                     c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
  for (; r < m; ++r)
    row_block<1, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                     c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
}

void gemm_avx2(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
               bool accumulate) {
  gemm_any_avx2(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

void gemm_h_avx2(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb, float* c,
                 int ldc, bool accumulate) {
  gemm_any_avx2(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

// 8-bit weights: NV vectors of 8 columns. For 8-bit activations each lane
// sums fours of products: the activations' magnitudes by the weights with
// the activations' signs, in pairs into 16 bits (at most 2 * 127 * 127: no
// saturation), then pairs of those into 32 bits. For 16-bit activations
// each group of 8 columns takes two vectors of 4, widened to 16 bits, whose
// lanes sum the pairs of a four (two lanes per column, added at the end).
// Activations with no negative value skip the signs.
struct QBlock {
  template <int NV, bool WIDE, bool POSITIVE>
  static void run(QFours fours, const std::int8_t* q, const std::int16_t* wide, const std::int8_t* b, int w,
                  float step, const float* scale, float* c, int tail) {
    const bool short_tail = tail < 8;
    // 32 bytes: 8 columns of a four of rows.
    auto load_w = [&](const std::int8_t* p, int v) {
      if (v == NV - 1 && short_tail) {
        alignas(32) std::int8_t tmp[32] = {};
        for (int t = 0; t < 4 * tail; ++t) tmp[t] = p[32 * v + t];
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
      }
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * v));
    };
    __m256i acc[WIDE ? 2 * NV : NV];
    for (auto& v : acc) v = _mm256_setzero_si256();
    if constexpr (WIDE) {
      for (int i = 0; i < fours.count; ++i) {
        const __m256i av = _mm256_set1_epi64x(q_four(wide, i));
        const std::int8_t* bp = b + static_cast<std::ptrdiff_t>(fours.at[i]) * w * 4;
        for (int v = 0; v < NV; ++v) {
          __m256i lo, hi;
          if (v == NV - 1 && short_tail) {
            const __m256i raw = load_w(bp, v);
            lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(raw));
            hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(raw, 1));
          } else {
            lo = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bp + 32 * v)));
            hi = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bp + 32 * v + 16)));
          }
          acc[2 * v] = _mm256_add_epi32(acc[2 * v], _mm256_madd_epi16(av, lo));
          acc[2 * v + 1] = _mm256_add_epi32(acc[2 * v + 1], _mm256_madd_epi16(av, hi));
        }
      }
    } else if constexpr (POSITIVE) {
      const __m256i ones = _mm256_set1_epi16(1);
      for (int i = 0; i < fours.count; ++i) {
        const __m256i av = _mm256_set1_epi32(q_four(q, i));
        const std::int8_t* bp = b + static_cast<std::ptrdiff_t>(fours.at[i]) * w * 4;
        for (int v = 0; v < NV; ++v)
          acc[v] = _mm256_add_epi32(acc[v], _mm256_madd_epi16(_mm256_maddubs_epi16(av, load_w(bp, v)), ones));
      }
    } else {
      const __m256i ones = _mm256_set1_epi16(1);
      for (int i = 0; i < fours.count; ++i) {
        const __m256i av = _mm256_set1_epi32(q_four(q, i)), av_abs = _mm256_abs_epi8(av);
        const std::int8_t* bp = b + static_cast<std::ptrdiff_t>(fours.at[i]) * w * 4;
        for (int v = 0; v < NV; ++v) {
          const __m256i prod = _mm256_maddubs_epi16(av_abs, _mm256_sign_epi8(load_w(bp, v), av));
          acc[v] = _mm256_add_epi32(acc[v], _mm256_madd_epi16(prod, ones));
        }
      }
    }
    const __m256i mask = lane_mask(tail);
    const __m256 st = _mm256_set1_ps(step);
    for (int v = 0; v < NV; ++v) {
      __m256i sum = acc[v];
      if constexpr (WIDE) {
        // [c0 c1 c4 c5 | c2 c3 c6 c7] -> c0..c7.
        sum = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[2 * v], acc[2 * v + 1]), 0xD8);
      }
      const __m256 s = _mm256_mul_ps(_mm256_cvtepi32_ps(sum), st);
      float* cp = c + 8 * v;
      if (v == NV - 1 && short_tail) {
        const __m256 out =
            _mm256_fmadd_ps(s, _mm256_maskload_ps(scale + 8 * v, mask), _mm256_maskload_ps(cp, mask));
        _mm256_maskstore_ps(cp, mask, out);
      } else {
        _mm256_storeu_ps(cp, _mm256_fmadd_ps(s, _mm256_loadu_ps(scale + 8 * v), _mm256_loadu_ps(cp)));
      }
    }
  }
};

void gemm_q_avx2(int m, int n, int k, const float* a, int lda, const std::int8_t* b, const float* scale,
                 float spread, float* c, int ldc, bool accumulate) {
  gemm_q_vectors<QBlock, 8>(m, n, k, a, lda, b, scale, spread, c, ldc, accumulate);
}

// The activations: the scalar forms' arithmetic, eight lanes at a time (the
// compiler keeps the scalar loops' clamps and selects as branches).
inline __m256 exp_v(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
  const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
  const __m256 half = _mm256_or_ps(sign, _mm256_set1_ps(0.5f));
  const __m256 n = _mm256_round_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504f), half),
                                   _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i bits =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// Four stores a turn: a short row (8 to 96 values) is mostly loop overhead.
void fill_rows_avx2(float* c, int ldc, const float* values, int rows, int n) {
  for (int r = 0; r < rows; ++r) {
    float* p = c + static_cast<std::ptrdiff_t>(r) * ldc;
    const __m256 v = _mm256_set1_ps(values[r]);
    int j = 0;
    for (; j + 32 <= n; j += 32) {
      _mm256_storeu_ps(p + j, v);
      _mm256_storeu_ps(p + j + 8, v);
      _mm256_storeu_ps(p + j + 16, v);
      _mm256_storeu_ps(p + j + 24, v);
    }
    for (; j + 8 <= n; j += 8) _mm256_storeu_ps(p + j, v);
    fill_rows(p + j, 0, values + r, 1, n - j);
  }
}

void sigmoid_avx2(float* x, std::size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 e = exp_v(_mm256_xor_ps(v, _mm256_set1_ps(-0.0f)));
    _mm256_storeu_ps(x + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  sigmoid(x + i, n - i);
}

void tanh_avx2(float* x, std::size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f), signbit = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 ax = _mm256_andnot_ps(signbit, v);
    const __m256 z = _mm256_mul_ps(v, v);
    __m256 s = _mm256_set1_ps(-5.70498872745e-3f);
    s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(2.06390887954e-2f));
    s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(-5.37397155531e-2f));
    s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(1.33314422036e-1f));
    s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(-3.33332819422e-1f));
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(s, z), v, v);
    const __m256 e = exp_v(_mm256_add_ps(ax, ax));
    const __m256 big = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
    const __m256 signed_big = _mm256_or_ps(big, _mm256_and_ps(v, signbit));
    const __m256 use_small = _mm256_cmp_ps(ax, _mm256_set1_ps(0.625f), _CMP_LT_OQ);
    _mm256_storeu_ps(x + i, _mm256_blendv_ps(signed_big, small, use_small));
  }
  tanh(x + i, n - i);
}

}  // namespace

const Kernels& avx2_kernels() {
  static const Kernels table{
      "avx2-fma", gemm_avx2, gemm_h_avx2, gemm_q_avx2, sigmoid_avx2, tanh_avx2, mul_add, fill_rows_avx2, 0};
  return table;
}

}  // namespace krv::onnx
