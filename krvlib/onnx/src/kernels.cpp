#include "kernels.h"

#if defined(KRV_ONNX_HAVE_AVX2) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace krv::onnx {

#if defined(KRV_ONNX_HAVE_AVX2)
const Kernels& avx2_kernels();
#endif

namespace {

#if defined(KRV_ONNX_HAVE_AVX2) && (defined(__GNUC__) || defined(__clang__))
// Not every compiler's __builtin_cpu_supports knows "f16c": ask cpuid.
bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
}
#endif

const Kernels& choose() {
#if defined(KRV_ONNX_HAVE_AVX2) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c()) return avx2_kernels();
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
