// Kernel bodies, compiled once per instruction set (see kernels_*.cpp). Written
// as plain loops with fixed-size register blocks so that the compiler maps them
// onto whatever vector width the translation unit is built for. Everything here
// has internal linkage: variants must never be merged by the linker.
#include <bit>
#include <cstdint>

#include "half.h"
#include "kernels.h"
#include "kernels_int8.h"

namespace {

inline float widen(float v) { return v; }
inline float widen(std::uint16_t v) { return krv::onnx::half_to_float(v); }

#ifndef KRV_OWN_GEMM
// Register block: MR rows of C by NB columns stay in registers across K.
template <int MR, int NB, typename TB>
inline void gemm_block(int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
                       bool accumulate) {
  float acc[MR][NB];
  for (int r = 0; r < MR; ++r)
    for (int j = 0; j < NB; ++j) acc[r][j] = accumulate ? c[r * ldc + j] : 0.0f;
  for (int p = 0; p < k; ++p) {
    const TB* bp = b + static_cast<std::ptrdiff_t>(p) * ldb;
    for (int r = 0; r < MR; ++r) {
      const float av = a[r * lda + p];
      for (int j = 0; j < NB; ++j) acc[r][j] += av * widen(bp[j]);
    }
  }
  for (int r = 0; r < MR; ++r)
    for (int j = 0; j < NB; ++j) c[r * ldc + j] = acc[r][j];
}

// Leftover columns (fewer than a block): one row at a time, C row kept hot.
template <typename TB>
inline void gemm_tail(int m, int n, int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
                      bool accumulate) {
  for (int r = 0; r < m; ++r) {
    float* cr = c + static_cast<std::ptrdiff_t>(r) * ldc;
    if (!accumulate)
      for (int j = 0; j < n; ++j) cr[j] = 0.0f;
    for (int p = 0; p < k; ++p) {
      const float av = a[static_cast<std::ptrdiff_t>(r) * lda + p];
      const TB* bp = b + static_cast<std::ptrdiff_t>(p) * ldb;
      for (int j = 0; j < n; ++j) cr[j] += av * widen(bp[j]);
    }
  }
}

template <typename TB>
void gemm_any(int m, int n, int k, const float* a, int lda, const TB* b, int ldb, float* c, int ldc,
              bool accumulate) {
  int r = 0;
  // Four rows share each loaded row of B; single rows (vector times matrix,
  // the common case for one frame) use a wider block instead.
  for (; r + 4 <= m; r += 4) {
    int j = 0;
    for (; j + 16 <= n; j += 16)
      gemm_block<4, 16, TB>(k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b + j, ldb,
                            c + static_cast<std::ptrdiff_t>(r) * ldc + j, ldc, accumulate);
    if (j < n)
      gemm_tail(4, n - j, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b + j, ldb,
                c + static_cast<std::ptrdiff_t>(r) * ldc + j, ldc, accumulate);
  }
  for (; r < m; ++r) {
    int j = 0;
    for (; j + 64 <= n; j += 64)
      gemm_block<1, 64, TB>(k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b + j, ldb,
                            c + static_cast<std::ptrdiff_t>(r) * ldc + j, ldc, accumulate);
    for (; j + 16 <= n; j += 16)
      gemm_block<1, 16, TB>(k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b + j, ldb,
                            c + static_cast<std::ptrdiff_t>(r) * ldc + j, ldc, accumulate);
    if (j < n)
      gemm_tail(1, n - j, k, a + static_cast<std::ptrdiff_t>(r) * lda, lda, b + j, ldb,
                c + static_cast<std::ptrdiff_t>(r) * ldc + j, ldc, accumulate);
  }
}

void gemm(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
          bool accumulate) {
  gemm_any(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

void gemm_h(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb, float* c, int ldc,
            bool accumulate) {
  gemm_any(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}

void gemm_q(int m, int n, int k, const float* a, int lda, const std::int8_t* b, const float* scale,
            float spread, float* c, int ldc, bool accumulate) {
  gemm_q_rows(m, n, k, a, lda, b, spread, c, ldc, accumulate,
              [&](const std::int8_t* q, const std::int16_t* wide, QFours fours, const std::int8_t* bp0, int w,
                  QChunk chunk, int j0, float* cp) {
                std::int32_t acc[Q_PANEL] = {};
                auto sum = [&](const auto* v) {
                  for (int i = 0; i < fours.count; ++i) {
                    const std::int8_t* bp = bp0 + static_cast<std::ptrdiff_t>(fours.at[i]) * w * 4;
                    for (int j = 0; j < w; ++j)
                      for (int t = 0; t < 4; ++t) acc[j] += v[4 * i + t] * bp[4 * j + t];
                  }
                };
                if (chunk.wide) sum(wide);
                else sum(q);
                for (int j = 0; j < w; ++j) cp[j] += static_cast<float>(acc[j]) * chunk.step * scale[j0 + j];
              });
}
#endif

// exp with a relative error of about 2e-7 over the float range, branch-free so
// that it vectorises: 2^n * e^r with |r| <= ln2/2 and a degree-6 polynomial.
inline float exp_approx(float x) {
  x = x < -87.3f ? -87.3f : (x > 88.3f ? 88.3f : x);
  const float n = static_cast<float>(static_cast<int>(x * 1.44269504f + (x >= 0 ? 0.5f : -0.5f)));
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

void mul_add(float* __restrict acc, const float* a, const float* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += a[i] * b[i];
}

void fill_rows(float* c, int ldc, const float* values, int rows, int n) {
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < n; ++j) c[static_cast<std::ptrdiff_t>(r) * ldc + j] = values[r];
}

void sigmoid(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + exp_approx(-x[i]));
}

// Small arguments use the odd polynomial: the exp form loses relative accuracy
// near zero, where tanh(x) ~ x.
void tanh(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float ax = v < 0 ? -v : v;
    const float z = v * v;
    const float small =
        ((((-5.70498872745e-3f * z + 2.06390887954e-2f) * z - 5.37397155531e-2f) * z + 1.33314422036e-1f) *
             z -
         3.33332819422e-1f) *
            z * v +
        v;
    const float e = exp_approx(2.0f * ax);
    const float big = 1.0f - 2.0f / (e + 1.0f);
    const float signed_big = v < 0 ? -big : big;
    x[i] = ax < 0.625f ? small : signed_big;
  }
}

}  // namespace
