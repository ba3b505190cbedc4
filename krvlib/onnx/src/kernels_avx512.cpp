// The kernels for AVX-512 (F, BW, VL; this file alone is built with those
// flags): the AVX2 table with a matrix product sixteen lanes wide. Widening
// half-precision weights is what bounds the AVX2 product; here one conversion
// covers twice the values.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "kernels.h"

namespace krv::onnx {

const Kernels& avx2_kernels();

namespace {

inline __mmask16 lane_mask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

inline __m512 load_b(const float* p) { return _mm512_loadu_ps(p); }
// The zero-masked conversions: GCC 12 warns about the plain ones' undefined source.
inline __m512 widen(__m256i h) { return _mm512_maskz_cvtph_ps(0xFFFF, h); }
inline __m512 load_b(const std::uint16_t* p) { return widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
inline __m512 widen(__m128i q) { return _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepi8_epi32(0xFFFF, q)); }
inline __m512 load_b(const std::int8_t* p) { return widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
inline __m512 load_b_tail(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
inline __m512 load_b_tail(const std::uint16_t* p, __mmask16 m) {
  return widen(_mm256_maskz_loadu_epi16(m, p));
}
inline __m512 load_b_tail(const std::int8_t* p, __mmask16 m) {
  return widen(_mm_maskz_loadu_epi8(m, p));
}

// 8-bit weights sum unscaled and apply their column's scale once at the end.
template <typename TB>
constexpr bool scaled = std::is_same_v<TB, std::int8_t>;

// MR rows of C by NV vectors of 16 columns; the last vector is masked when
// `tail` is below 16. A single row splits K into two interleaved streams so
// that twice as many independent sums hide the multiply-add latency.
template <int MR, int NV, typename TB>
inline void block(int k, const float* a, int lda, const TB* b, int ldb, const float* scale, float* c,
                  int ldc, bool accumulate, int tail) {
  constexpr int KS = MR == 1 ? 2 : 1;
  const __mmask16 mask = lane_mask(tail);
  auto masked = [&](int v) { return v == NV - 1 && tail < 16; };
  __m512 acc[KS][MR][NV];
  for (int s = 0; s < KS; ++s)
    for (int r = 0; r < MR; ++r)
      for (int v = 0; v < NV; ++v) {
        const float* cp = c + r * ldc + 16 * v;
        acc[s][r][v] = (s > 0 || !accumulate || scaled<TB>) ? _mm512_setzero_ps()
                       : masked(v)            ? _mm512_maskz_loadu_ps(mask, cp)
                                              : _mm512_loadu_ps(cp);
      }
  int p = 0;
  for (; p + KS <= k; p += KS)
    for (int s = 0; s < KS; ++s) {
      const TB* bp = b + static_cast<std::ptrdiff_t>(p + s) * ldb;
      __m512 bv[NV];
      for (int v = 0; v < NV; ++v) bv[v] = masked(v) ? load_b_tail(bp + 16 * v, mask) : load_b(bp + 16 * v);
      for (int r = 0; r < MR; ++r) {
        const __m512 av = _mm512_set1_ps(a[static_cast<std::ptrdiff_t>(r) * lda + p + s]);
        for (int v = 0; v < NV; ++v) acc[s][r][v] = _mm512_fmadd_ps(av, bv[v], acc[s][r][v]);
      }
    }
  for (; p < k; ++p) {
    const TB* bp = b + static_cast<std::ptrdiff_t>(p) * ldb;
    for (int r = 0; r < MR; ++r) {
      const __m512 av = _mm512_set1_ps(a[static_cast<std::ptrdiff_t>(r) * lda + p]);
      for (int v = 0; v < NV; ++v)
        acc[0][r][v] = _mm512_fmadd_ps(av, masked(v) ? load_b_tail(bp + 16 * v, mask) : load_b(bp + 16 * v),
                                       acc[0][r][v]);
    }
  }
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) {
      __m512 sum = acc[0][r][v];
      for (int s = 1; s < KS; ++s) sum = _mm512_add_ps(sum, acc[s][r][v]);
      float* cp = c + r * ldc + 16 * v;
      if constexpr (scaled<TB>) {
        const __m512 sv = masked(v) ? _mm512_maskz_loadu_ps(mask, scale + 16 * v) : _mm512_loadu_ps(scale + 16 * v);
        const __m512 old = !accumulate ? _mm512_setzero_ps()
                           : masked(v) ? _mm512_maskz_loadu_ps(mask, cp)
                                       : _mm512_loadu_ps(cp);
        sum = _mm512_fmadd_ps(sum, sv, old);
      }
      if (masked(v)) _mm512_mask_storeu_ps(cp, mask, sum);
      else _mm512_storeu_ps(cp, sum);
    }
}

template <int MR, typename TB>
inline void row_block(int n, int k, const float* a, int lda, const TB* b, int ldb, const float* scale,
                      float* c, int ldc, bool accumulate) {
  const auto col = [&](int j) { return scale ? scale + j : nullptr; };
  int j = 0;
  if constexpr (MR == 1) {
    for (; j + 64 <= n; j += 64) block<1, 4, TB>(k, a, lda, b + j, ldb, col(j), c + j, ldc, accumulate, 16);
  } else {
    for (; j + 32 <= n; j += 32) block<MR, 2, TB>(k, a, lda, b + j, ldb, col(j), c + j, ldc, accumulate, 16);
  }
  for (; j + 16 <= n; j += 16) block<MR, 1, TB>(k, a, lda, b + j, ldb, col(j), c + j, ldc, accumulate, 16);
  if (j < n) block<MR, 1, TB>(k, a, lda, b + j, ldb, col(j), c + j, ldc, accumulate, n - j);
}

template <typename TB>
void gemm_any(int m, int n, int k, const float* a, int lda, const TB* b, int ldb, const float* scale, float* c,
              int ldc, bool accumulate) {
  int r = 0;
  for (; r + 4 <= m; r += 4)
    row_block<4, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb, scale,
                     c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
  for (; r < m; ++r)
    row_block<1, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb, scale,
                     c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
}

void gemm_avx512(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                 bool accumulate) {
  gemm_any(m, n, k, a, lda, b, ldb, nullptr, c, ldc, accumulate);
}

void gemm_h_avx512(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb, float* c,
                   int ldc, bool accumulate) {
  gemm_any(m, n, k, a, lda, b, ldb, nullptr, c, ldc, accumulate);
}

void gemm_q_avx512(int m, int n, int k, const float* a, int lda, const std::int8_t* b, int ldb, const float* scale,
                   float* c, int ldc, bool accumulate) {
  gemm_any(m, n, k, a, lda, b, ldb, scale, c, ldc, accumulate);
}

}  // namespace

const Kernels& avx512_kernels() {
  static const Kernels table{"avx512", gemm_avx512, gemm_h_avx512, gemm_q_avx512, avx2_kernels().sigmoid, avx2_kernels().tanh};
  return table;
}

}  // namespace krv::onnx
