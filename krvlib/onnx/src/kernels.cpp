/*
 * Finds which kernel tables the CPU can run, hands out the one in use, and reports the CPU's model
 * and cache sizes. Detection runs once, on the first request, and yields a list ordered from
 * portable to fastest, optionally cut short by an environment variable. Callers get the last entry
 * unless an override is set, either directly or by name; the override is a plain global shared by
 * the whole process. The CPU report is independent of that choice and reads the system's files
 * afresh on every call.
 */
#include "kernels.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "krv/onnx/machine.h"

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

// "avx2" names the table "avx2-fma": the part before the first '-' will do.
bool names(const Kernels& table, std::string_view name) {
  const std::string_view full = table.name;
  return !name.empty() && (full == name || full.substr(0, full.find('-')) == name);
}

std::vector<const Kernels*> detect() {
  std::vector<const Kernels*> tables{&portable_kernels()};
#if KRV_ONNX_DISPATCH
  __builtin_cpu_init();
  // The AVX-512 table takes its sigmoid, tanh, mul_add and fill_rows from the AVX2 one, so it is
  // considered only once these checks have passed.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c()) {
    tables.push_back(&avx2_kernels());
    // The runtime check includes the operating system saving the wide registers.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
      tables.push_back(&avx512_kernels());
  }
#endif
  // The variable sets an upper limit: "avx2" on an AVX-512 machine leaves the portable and AVX2
  // tables. An empty or unknown name matches nothing and leaves the list whole.
  if (const char* cap = std::getenv("KRV_ONNX_KERNELS"))
    for (std::size_t k = 0; k < tables.size(); ++k)
      if (names(*tables[k], cap)) {
        tables.resize(k + 1);
        break;
      }
  return tables;
}

// Null means the automatic choice; otherwise this table wins over it.
const Kernels* active = nullptr;

// A file that can't be opened gives an empty string, which the callers below rely on.
std::string first_line_of(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// "512K", "32768K", "1M" as sysfs writes cache sizes.
std::size_t parse_size(const std::string& s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // Empty text parses as 0 with end at the terminator, so an unreadable size comes out as 0 bytes.
  const std::size_t unit = *end == 'K' ? 1024 : *end == 'M' ? 1024 * 1024 : 1;
  return static_cast<std::size_t>(v) * unit;
}

}  // namespace

const std::vector<const Kernels*>& available_kernels() {
  static const std::vector<const Kernels*> tables = detect();
  return tables;
}

const Kernels& kernels() {
  // Bound on the first call, so later changes to the environment have no effect. The override is
  // looked at on every call and can still change.
  static const Kernels& chosen = *available_kernels().back();
  return active ? *active : chosen;
}

void select_kernels(const Kernels* table) { active = table; }

std::vector<std::string> kernel_tables() {
  std::vector<std::string> out;
  for (const Kernels* k : available_kernels()) out.emplace_back(k->name);
  return out;
}

std::string kernel_table() { return kernels().name; }

// Searches only the detected list, so a table removed by the environment limit can't be chosen
// here. When nothing matches, the current selection stays as it was.
bool use_kernel_table(std::string_view name) {
  for (const Kernels* k : available_kernels())
    if (names(*k, name)) {
      select_kernels(k);
      return true;
    }
  return false;
}

CpuInfo cpu_info() {
  CpuInfo info;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      info.model = line.substr(line.find(':') + 1);
      info.model.erase(0, info.model.find_first_not_of(" \t"));
      break;
    }
  // The kernel's view of the caches; the C library's can be wrong under a
  // hypervisor (it reports the host's L3).
  const std::string base = "/sys/devices/system/cpu/cpu0/cache/index";
  for (int i = 0; i < 8; ++i) {
    const std::string level = first_line_of(base + std::to_string(i) + "/level");
    // The first index without a level file ends the list of caches.
    if (level.empty()) break;
    const std::string type = first_line_of(base + std::to_string(i) + "/type");
    const std::size_t size = parse_size(first_line_of(base + std::to_string(i) + "/size"));
    if (level == "1" && type == "Data") info.l1d_bytes = size;
    if (level == "2") info.l2_bytes = size;
    if (level == "3") info.l3_bytes = size;
  }
#ifdef _SC_LEVEL2_CACHE_SIZE
  auto fallback = [](std::size_t& v, int name) {
    // Fills only sizes still at 0. sysconf returns -1 on failure, and without the clamp the cast
    // would turn that into a huge size.
    if (v == 0) v = static_cast<std::size_t>(std::max(0L, sysconf(name)));
  };
  fallback(info.l1d_bytes, _SC_LEVEL1_DCACHE_SIZE);
  fallback(info.l2_bytes, _SC_LEVEL2_CACHE_SIZE);
  fallback(info.l3_bytes, _SC_LEVEL3_CACHE_SIZE);
#endif
  return info;
}

}  // namespace krv::onnx
