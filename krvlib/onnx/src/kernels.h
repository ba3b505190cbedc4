// Numeric kernels: pure functions over raw arrays. Each instruction-set variant
// fills one table; the table is chosen once, on first use, from what the CPU
// supports. The portable table is the reference the tests hold the others to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krv::onnx {

// 8-bit weights are kept in panels of Q_PANEL columns (the last may be
// narrower), one after another; a panel of width w holds its rows in pairs,
// each pair as w columns of two values side by side: element (p, j) of the
// panel is at ((p / 2) * w + j) * 2 + p % 2. An odd K ends with a zero row.
constexpr int Q_PANEL = 64;

struct Kernels {
  const char* name;
  // C[M,N] = (accumulate ? C : 0) + A[M,K] * B[K,N]; row-major, leading dims given.
  void (*gemm)(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
               int ldc, bool accumulate);
  // The same with B stored as IEEE half precision.
  void (*gemm_h)(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb,
                 float* c, int ldc, bool accumulate);
  // The same with B stored as 8-bit integers, column j scaled by scale[j], in
  // the layout of 8-bit panels below. A is rounded to 16 bits on the way.
  void (*gemm_q)(int m, int n, int k, const float* a, int lda, const std::int8_t* b, const float* scale,
                 float* c, int ldc, bool accumulate);
  void (*sigmoid)(float* x, std::size_t n);
  void (*tanh)(float* x, std::size_t n);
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
