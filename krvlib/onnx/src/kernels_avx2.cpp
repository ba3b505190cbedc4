// The kernels for AVX2 with FMA (this file alone is built with those flags).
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

// MR rows of C by NV vectors of 8 columns; the last vector is masked when
// `tail` is below 8.
template <int MR, int NV>
inline void block(int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                  bool accumulate, int tail) {
  const __m256i mask = lane_mask(tail);
  __m256 acc[MR][NV];
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) {
      const float* cp = c + r * ldc + 8 * v;
      acc[r][v] = !accumulate ? _mm256_setzero_ps()
                  : (v == NV - 1 && tail < 8) ? _mm256_maskload_ps(cp, mask)
                                              : _mm256_loadu_ps(cp);
    }
  for (int p = 0; p < k; ++p) {
    const float* bp = b + static_cast<std::ptrdiff_t>(p) * ldb;
    __m256 bv[NV];
    for (int v = 0; v < NV; ++v)
      bv[v] = (v == NV - 1 && tail < 8) ? _mm256_maskload_ps(bp + 8 * v, mask) : _mm256_loadu_ps(bp + 8 * v);
    for (int r = 0; r < MR; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + static_cast<std::ptrdiff_t>(r) * lda + p);
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) {
      float* cp = c + r * ldc + 8 * v;
      if (v == NV - 1 && tail < 8) _mm256_maskstore_ps(cp, mask, acc[r][v]);
      else _mm256_storeu_ps(cp, acc[r][v]);
    }
}

template <int MR>
inline void row_block(int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                      bool accumulate) {
  int j = 0;
  if constexpr (MR == 1) {
    for (; j + 64 <= n; j += 64) block<1, 8>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
    for (; j + 32 <= n; j += 32) block<1, 4>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
  } else {
    for (; j + 16 <= n; j += 16) block<MR, 2>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
  }
  for (; j + 8 <= n; j += 8) block<MR, 1>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, 8);
  if (j < n) block<MR, 1>(k, a, lda, b + j, ldb, c + j, ldc, accumulate, n - j);
}

void gemm_avx2(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
               int ldc, bool accumulate) {
  int r = 0;
  for (; r + 4 <= m; r += 4)
    row_block<4>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                 c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
  for (; r < m; ++r)
    row_block<1>(n, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b, ldb,
                 c + static_cast<std::ptrdiff_t>(r) * ldc, ldc, accumulate);
}

}  // namespace

const Kernels& avx2_kernels() {
  static const Kernels table{"avx2-fma", gemm_avx2, sigmoid, tanh};
  return table;
}

}  // namespace krv::onnx
