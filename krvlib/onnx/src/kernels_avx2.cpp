// The same kernels built for AVX2 with FMA (this file alone gets those flags).
#include "kernels_impl.h"

namespace krv::onnx {

const Kernels& avx2_kernels() {
  static const Kernels table{"avx2-fma", gemm, sigmoid, tanh};
  return table;
}

}  // namespace krv::onnx
