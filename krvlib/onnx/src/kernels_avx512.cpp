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
inline __m512 load_b(const std::uint16_t* p) {
  return widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512 load_b_tail(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
inline __m512 load_b_tail(const std::uint16_t* p, __mmask16 m) {
  return widen(_mm256_maskz_loadu_epi16(m, p));
}

// MR rows of C by NV vectors of 16 columns; the last vector is masked when
// `tail` is below 16. A single row splits K into two interleaved streams so
// that twice as many independent sums hide the multiply-add latency.
template <int MR, int NV, typename TB>
inline void block(int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc, bool accumulate,
                  int tail) {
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

// 8-bit weights: NV vectors of 16 columns. For 8-bit activations each lane
// sums fours of the activations' magnitudes by the weights with the
// activations' signs in one instruction (no 16-bit step, no saturation). For
// 16-bit activations each group of 16 columns takes two vectors of 8,
// widened to 16 bits, whose lanes sum the pairs of a four (two lanes per
// column, added at the end). Two interleaved streams over the fours hide the
// latency. Activations with no negative value skip the signs.
struct QBlock {
  template <int NV, bool WIDE, bool POSITIVE>
  static void run(QFours fours, const std::int8_t* q, const std::int16_t* wide, const std::int8_t* b, int w,
                  float step, const float* scale, float* c, int tail) {
    const __mmask16 mask = lane_mask(tail);
    const auto bytes = static_cast<__mmask64>(tail == 16 ? ~0ull : (1ull << (4 * tail)) - 1ull);
    const __m512i zero = _mm512_setzero_si512();
    auto masked = [&](int v) { return v == NV - 1 && tail < 16; };
    // 64 bytes: 16 columns of a four of rows.
    auto load_w = [&](const std::int8_t* p, int v) {
      return masked(v) ? _mm512_maskz_loadu_epi8(bytes, p + 64 * v) : _mm512_loadu_si512(p + 64 * v);
    };
    constexpr int SUMS = WIDE ? 2 * NV : NV;
    __m512i acc[2][SUMS];
    for (auto& s : acc)
      for (auto& v : s) v = zero;
    auto four = [&](int i, int s) {
      const std::int8_t* bp = b + static_cast<std::ptrdiff_t>(fours.at[i]) * w * 4;
      if constexpr (WIDE) {
        const __m512i av = _mm512_set1_epi64(q_four(wide, i));
        for (int v = 0; v < NV; ++v) {
          const __m512i raw = load_w(bp, v);
          const __m512i lo = _mm512_cvtepi8_epi16(_mm512_maskz_extracti64x4_epi64(0xF, raw, 0));
          const __m512i hi = _mm512_cvtepi8_epi16(_mm512_maskz_extracti64x4_epi64(0xF, raw, 1));
          acc[s][2 * v] = _mm512_dpwssd_epi32(acc[s][2 * v], av, lo);
          acc[s][2 * v + 1] = _mm512_dpwssd_epi32(acc[s][2 * v + 1], av, hi);
        }
      } else if constexpr (POSITIVE) {
        const __m512i av = _mm512_set1_epi32(q_four(q, i));
        for (int v = 0; v < NV; ++v) acc[s][v] = _mm512_dpbusd_epi32(acc[s][v], av, load_w(bp, v));
      } else {
        const __m512i av = _mm512_set1_epi32(q_four(q, i)), av_abs = _mm512_abs_epi8(av);
        const __mmask64 negative = _mm512_movepi8_mask(av);
        for (int v = 0; v < NV; ++v) {
          const __m512i wv = load_w(bp, v);
          acc[s][v] = _mm512_dpbusd_epi32(acc[s][v], av_abs, _mm512_mask_sub_epi8(wv, negative, zero, wv));
        }
      }
    };
    int i = 0;
    for (; i + 2 <= fours.count; i += 2) {
      four(i, 0);
      four(i + 1, 1);
    }
    if (i < fours.count) four(i, 0);
    const __m512 st = _mm512_set1_ps(step);
    for (int v = 0; v < NV; ++v) {
      __m512i sum;
      if constexpr (WIDE) {
        // Lanes 2j and 2j + 1 of the pair hold column j's two halves.
        const __m512i lo = _mm512_add_epi32(acc[0][2 * v], acc[1][2 * v]);
        const __m512i hi = _mm512_add_epi32(acc[0][2 * v + 1], acc[1][2 * v + 1]);
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        sum =
            _mm512_add_epi32(_mm512_permutex2var_epi32(lo, even, hi), _mm512_permutex2var_epi32(lo, odd, hi));
      } else {
        sum = _mm512_add_epi32(acc[0][v], acc[1][v]);
      }
      const __m512 s = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, sum), st);
      float* cp = c + 16 * v;
      const float* sp = scale + 16 * v;
      if (masked(v)) {
        _mm512_mask_storeu_ps(
            cp, mask, _mm512_fmadd_ps(s, _mm512_maskz_loadu_ps(mask, sp), _mm512_maskz_loadu_ps(mask, cp)));
      } else {
        _mm512_storeu_ps(cp, _mm512_fmadd_ps(s, _mm512_loadu_ps(sp), _mm512_loadu_ps(cp)));
      }
    }
  }
};

void gemm_q_avx512(int m, int n, int k, const float* a, int lda, const std::int8_t* b, const float* scale,
                   float spread, float* c, int ldc, bool accumulate) {
  gemm_q_vectors<QBlock, 16>(m, n, k, a, lda, b, scale, spread, c, ldc, accumulate);
}

}  // namespace

const Kernels& avx512_kernels() {
  static const Kernels table{"avx512",
                             gemm_avx512,
                             gemm_h_avx512,
                             gemm_q_avx512,
                             avx2_kernels().sigmoid,
                             avx2_kernels().tanh,
                             avx2_kernels().mul_add,
                             avx2_kernels().fill_rows,
                             16};
  return table;
}

}  // namespace krv::onnx
