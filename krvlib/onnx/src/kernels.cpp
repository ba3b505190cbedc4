#include "kernels.h"

namespace krv::onnx {

#if defined(KRV_ONNX_HAVE_AVX2)
const Kernels& avx2_kernels();
#endif

namespace {

const Kernels& choose() {
#if defined(KRV_ONNX_HAVE_AVX2) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    return avx2_kernels();
#endif
  return portable_kernels();
}

}  // namespace

static const Kernels* active = nullptr;

const Kernels& kernels() {
  static const Kernels& chosen = choose();
  return active ? *active : chosen;
}

void select_kernels(const Kernels* table) { active = table; }

}  // namespace krv::onnx
