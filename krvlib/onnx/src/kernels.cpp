#include "kernels.h"

#if defined(KRV_ONNX_HAVE_AVX2) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define KRV_ONNX_DISPATCH 1
#endif

namespace krv::onnx {

#if KRV_ONNX_DISPATCH
const Kernels& avx2_kernels();
const Kernels& avx512_kernels();
#endif

namespace {

#if KRV_ONNX_DISPATCH
// Not every compiler's __builtin_cpu_supports knows "f16c": ask cpuid.
bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
}
#endif

std::vector<const Kernels*> detect() {
  std::vector<const Kernels*> tables{&portable_kernels()};
#if KRV_ONNX_DISPATCH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c()) {
    tables.push_back(&avx2_kernels());
    // The runtime check includes the operating system saving the wide registers.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
      tables.push_back(&avx512_kernels());
  }
#endif
  return tables;
}

}  // namespace

static const Kernels* active = nullptr;

const std::vector<const Kernels*>& available_kernels() {
  static const std::vector<const Kernels*> tables = detect();
  return tables;
}

const Kernels& kernels() {
  static const Kernels& chosen = *available_kernels().back();
  return active ? *active : chosen;
}

void select_kernels(const Kernels* table) { active = table; }

}  // namespace krv::onnx
