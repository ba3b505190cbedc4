// What the engine knows of the processor it runs on: the kernel tables it can
// use, the one it uses, and the processor's model and cache sizes (benchmarks
// print them beside their figures).
//
// Threads: the queries are safe from any thread; choosing the table is not
// (benchmarks choose it before any network runs).

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace krv::onnx {

// The kernel tables this processor runs, slowest first: "portable", then
// "avx2-fma" and "avx512" where the instruction sets are present. The
// environment variable KRV_ONNX_KERNELS (read once, at first use) caps the list
// at the table it names ("portable", "avx2" or "avx512"; the table's full name
// works too), so that any machine can measure a narrower path; a name this
// processor cannot run is ignored.
std::vector<std::string> kernel_tables();

// The table networks run with: the last of kernel_tables() unless
// use_kernel_table chose another.
std::string kernel_table();

// Makes networks run with the named table (as KRV_ONNX_KERNELS names it).
// Returns false, changing nothing, when the name is not in kernel_tables().
// Not thread-safe: call it while no network runs.
bool use_kernel_table(std::string_view name);

struct CpuInfo {
  std::string model;  // "" when the system does not say
  // Per core for the first two levels; 0 when unknown.
  std::size_t l1d_bytes = 0, l2_bytes = 0, l3_bytes = 0;
};

CpuInfo cpu_info();

}  // namespace krv::onnx
