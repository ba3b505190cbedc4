/*
 * Fills one table, on first call, with the shared kernels compiled here.
 */
#include "kernels_impl.h"

namespace krv::onnx {

const Kernels& portable_kernels() {
  static const Kernels table{"portable", gemm, gemm_h, gemm_q, sigmoid, tanh, mul_add, fill_rows, 16};
  return table;
}

}  // namespace krv::onnx
