// Numeric kernels: pure functions over raw arrays. Each instruction-set variant
// fills one table; the table is chosen once, on first use, from what the CPU
// supports. The portable table is the reference the tests hold the others to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krv::onnx {

// 8-bit weights are stored in the order the kernels read them, front to
// back: chunks of Q_CHUNK rows (the last may be shorter); in each chunk,
// panels of Q_PANEL columns (the last may be narrower); in each panel, its
// rows in fours, each four as the panel's columns with their four values side
// by side. A chunk whose rows are not a multiple of four ends with zero rows.
constexpr int Q_CHUNK = 512;
constexpr int Q_PANEL = 64;

// Where element (p, j) of a [k, n] matrix of 8-bit weights is stored.
constexpr std::size_t q_index(int k, int n, int p, int j) {
  const int p0 = p / Q_CHUNK * Q_CHUNK, j0 = j / Q_PANEL * Q_PANEL;
  const int rows = k - p0 < Q_CHUNK ? k - p0 : Q_CHUNK, w = n - j0 < Q_PANEL ? n - j0 : Q_PANEL;
  const std::size_t fours = static_cast<std::size_t>(rows + 3) / 4;
  return static_cast<std::size_t>(p0) * static_cast<std::size_t>(n) +
         static_cast<std::size_t>(j0) * fours * 4 +
         (static_cast<std::size_t>((p - p0) / 4) * static_cast<std::size_t>(w) +
          static_cast<std::size_t>(j - j0)) *
             4 +
         static_cast<std::size_t>((p - p0) % 4);
}
// Bytes of a [k, n] matrix of 8-bit weights (the last chunk padded).
constexpr std::size_t q_size(int k, int n) {
  const int last = k % Q_CHUNK;
  return (static_cast<std::size_t>(k - last) + static_cast<std::size_t>(last + 3) / 4 * 4) *
         static_cast<std::size_t>(n);
}

struct Kernels {
  const char* name;
  // C[M,N] = (accumulate ? C : 0) + A[M,K] * B[K,N]; row-major, leading dims given.
  void (*gemm)(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
               bool accumulate);
  // The same with B stored as IEEE half precision.
  void (*gemm_h)(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb, float* c,
                 int ldc, bool accumulate);
  // The same with B stored as 8-bit integers, column j scaled by scale[j], in
  // the layout above. A is rounded to 8 bits on the way, a chunk of Q_CHUNK
  // values at a time; a chunk whose rounding would cost more than `spread`
  // allows (see kernels_int8.h) is carried to about 16 bits instead.
  void (*gemm_q)(int m, int n, int k, const float* a, int lda, const std::int8_t* b, const float* scale,
                 float spread, float* c, int ldc, bool accumulate);
  void (*sigmoid)(float* x, std::size_t n);
  void (*tanh)(float* x, std::size_t n);
  // acc[i] += a[i] * b[i]: element-wise layers outside the kernel files build
  // for the baseline instruction set.
  void (*mul_add)(float* acc, const float* a, const float* b, std::size_t n);
  // c[r * ldc + j] = values[r] for r < rows, j < n: a layer's bias laid
  // under the product that accumulates onto it.
  void (*fill_rows)(float* c, int ldc, const float* values, int rows, int n);
  // A convolution over at most this many output positions (the narrow end of
  // a feature pyramid) runs its product transposed, channels along the
  // vectors, where a map that narrow would leave lanes idle (16-wide vectors)
  // or too few independent sums (the portable loops). On AVX2 the direct
  // product over 8 or 16 positions is faster than the two transposes. 0: never.
  int transpose_below;
};

const Kernels& portable_kernels();
// Every table this CPU runs, the portable one first and the fastest last.
const std::vector<const Kernels*>& available_kernels();
// The fastest table this CPU runs; portable_kernels() where nothing better exists.
const Kernels& kernels();
// Overrides the choice (benchmarks comparing variants); null restores it. Not
// thread-safe: call it while no network runs.
void select_kernels(const Kernels* table);

}  // namespace krv::onnx
