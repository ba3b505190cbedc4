// The kernels for AVX-512 (F, BW, VL, VNNI; this file alone is built with
// those flags): the AVX2 table with a matrix product sixteen lanes wide.
// Widening half-precision weights is what bounds the AVX2 product; here one
// conversion covers twice the values. VNNI fuses the 8-bit product's
// multiply and add; CPUs with AVX-512 but without it run the AVX2 table.
#include <immintrin.h>

#include <cstdint>

#include "kernels.h"
#include "kernels_int8.h"

namespace krv::onnx {

const Kernels& avx2_kernels();

namespace {

inline __mmask16 lane_mask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

inline __m512 load_b(const float* p) { return _mm512_loadu_ps(p); }
// The zero-masked conversion: GCC 12 warns about the plain one's undefined source.
inline __m512 widen(__m256i h) { return _mm512_maskz_cvtph_ps(0xFFFF, h); }
inline __m512 load_b(const std::uint16_t* p) { return widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
inline __m512 load_b_tail(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
inline __m512 load_b_tail(const std::uint16_t* p, __mmask16 m) {
  return widen(_mm256_maskz_loadu_epi16(m, p));
}

// MR rows of C by NV vectors of 16 columns; the last vector is masked when
// `tail` is below 16. A single row splits K into two interleaved streams so
// that twice as many independent sums hide the multiply-add latency.
template <int MR, int NV, typename TB>
inline void block(int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
                  bool accumulate, int tail) {
  constexpr int KS = MR == 1 ? 2 : 1;
  const __mmask16 mask = lane_mask(tail);
  auto masked = [&](int v) { return v == NV - 1 && tail < 16; };
  __m512 acc[KS][MR][NV];
  for (int s = 0; s < KS; ++s)
    for (int r = 0; r < MR; ++r)
      for (int v = 0; v < NV; ++v) {
        const float* cp = c + r * ldc + 16 * v;
        acc[s][r][v] = (s > 0 || !accumulate) ? _mm512_setzero_ps()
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
      if (masked(v)) _mm512_mask_storeu_ps(cp, mask, sum);
      else _mm512_storeu_ps(cp, sum);
    }
}

template <int MR, typename TB>
inline void row_block(int n, int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
                      bool accumulate) {
  int j = 0;
  if constexpr (MR == 1) {
    for (; j + 64 <= n; j += 64) block<1, 4, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 16);
  } else {
    for (; j + 32 <= n; j += 32) block<MR, 2, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 16);
  }
  for (; j + 16 <= n; j += 16) block<MR, 1, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 16);
  if (j < n) block<MR, 1, TB>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, n - j);
}

template <typename TB>
void gemm_any(int m, int n, int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
              bool accumulate) {
  int r = 0;
  for (; r + 4 <= m; r += 4)
    row_block<4, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                     c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
  for (; r < m; ++r)
    row_block<1, TB>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                     c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
}

void gemm_avx512(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                 bool accumulate) {
  gemm_any(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

void gemm_h_avx512(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb, float* c,
                   int ldc, bool accumulate) {
  gemm_any(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

// 8-bit weights: NV vectors of 16 columns, each lane summing pairs of 16-bit
// products; two interleaved streams over the pairs hide the latency.
struct QBlock {
  template <int NV>
  static void run(int pairs_n, const std::int16_t* q, const std::int8_t* b, int ldb, float step,
                  const float* scale, float* c, int tail) {
    const __mmask16 mask = lane_mask(tail);
    const auto bytes = static_cast<__mmask32>(tail == 16 ? 0xFFFFFFFFu : (1u << (2 * tail)) - 1u);
    auto masked = [&](int v) { return v == NV - 1 && tail < 16; };
    auto load_w = [&](const std::int8_t* p, int v) {
      const __m256i raw = masked(v) ? _mm256_maskz_loadu_epi8(bytes, p + 32 * v)
                                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * v));
      return _mm512_maskz_cvtepi8_epi16(0xFFFFFFFFu, raw);
    };
    __m512i acc[2][NV];
    for (auto& s : acc)
      for (auto& v : s) v = _mm512_setzero_si512();
    int i = 0;
    for (; i + 2 <= pairs_n; i += 2)
      for (int s = 0; s < 2; ++s) {
        const __m512i av = _mm512_set1_epi32(q_pair(q, i + s));
        const std::int8_t* bp = b + static_cast<std::ptrdiff_t>(i + s) * ldb * 2;
        for (int v = 0; v < NV; ++v) acc[s][v] = _mm512_dpwssd_epi32(acc[s][v], av, load_w(bp, v));
      }
    if (i < pairs_n) {
      const __m512i av = _mm512_set1_epi32(q_pair(q, i));
      const std::int8_t* bp = b + static_cast<std::ptrdiff_t>(i) * ldb * 2;
      for (int v = 0; v < NV; ++v) acc[0][v] = _mm512_dpwssd_epi32(acc[0][v], av, load_w(bp, v));
    }
    const __m512 st = _mm512_set1_ps(step);
    for (int v = 0; v < NV; ++v) {
      const __m512 sum = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_add_epi32(acc[0][v], acc[1][v]));
      float* cp = c + 16 * v;
      const float* sp = scale + 16 * v;
      if (masked(v)) {
        const __m512 sv = _mm512_mul_ps(st, _mm512_maskz_loadu_ps(mask, sp));
        _mm512_mask_storeu_ps(cp, mask, _mm512_fmadd_ps(sum, sv, _mm512_maskz_loadu_ps(mask, cp)));
      } else {
        const __m512 sv = _mm512_mul_ps(st, _mm512_loadu_ps(sp));
        _mm512_storeu_ps(cp, _mm512_fmadd_ps(sum, sv, _mm512_loadu_ps(cp)));
      }
    }
  }
};

void gemm_q_avx512(int m, int n, int k, const float* a, int lda, const std::int8_t* b, const float* scale, float* c,
                 int ldc, bool accumulate) {
  gemm_q_vectors<QBlock, 16>(m, n, k, a, lda, b, scale, c, ldc, accumulate);
}

}  // namespace

const Kernels& avx512_kernels() {
  static const Kernels table{"avx512", gemm_avx512, gemm_h_avx512, gemm_q_avx512, avx2_kernels().sigmoid, avx2_kernels().tanh, 16};
  return table;
}

}  // namespace krv::onnx
