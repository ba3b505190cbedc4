// Helpers shared by the operator implementations.
#pragma once

#include <cstring>
#include <string>

#include "ops.h"

namespace krv::onnx {

using Strides = std::array<std::int64_t, MAX_RANK>;

inline Error op_error(const std::string& what) { return Error(what); }

inline Result<int> norm_axis(std::int64_t axis, int rank) {
  if (axis < -rank || axis >= rank)
    return op_error("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return static_cast<int>(axis < 0 ? axis + rank : axis);
}

// Copies a block of `shape` elements between two strided layouts; the last axis
// is the inner loop. Axes laid out contiguously in both layouts are merged
// first, so whole runs go through one memcpy.
template <typename T>
void copy_strided(T* dst, const Strides& dst_st, const T* src, const Strides& src_st, const Shape& shape) {
  if (shape.rank == 0) {
    *dst = *src;
    return;
  }
  for (int k = 0; k < shape.rank; ++k)
    if (shape[k] == 0) return;
  // Merged axes, innermost first: extent and both strides.
  std::array<std::int64_t, MAX_RANK> ext{}, dss{}, sss{};
  int rank = 0;
  for (int k = shape.rank - 1; k >= 0; --k) {
    const auto u = static_cast<std::size_t>(k);
    if (shape[k] == 1) continue;
    if (rank > 0) {
      const auto i = static_cast<std::size_t>(rank - 1);
      if (dst_st[u] == dss[i] * ext[i] && src_st[u] == sss[i] * ext[i]) {
        ext[i] *= shape[k];
        continue;
      }
    }
    const auto i = static_cast<std::size_t>(rank++);
    ext[i] = shape[k];
    dss[i] = dst_st[u];
    sss[i] = src_st[u];
  }
  if (rank == 0) {
    *dst = *src;
    return;
  }
  const std::int64_t n = ext[0], ds = dss[0], ss = sss[0];
  std::array<std::int64_t, MAX_RANK> idx{};
  while (true) {
    std::int64_t doff = 0, soff = 0;
    for (int k = 1; k < rank; ++k) {
      doff += idx[static_cast<std::size_t>(k)] * dss[static_cast<std::size_t>(k)];
      soff += idx[static_cast<std::size_t>(k)] * sss[static_cast<std::size_t>(k)];
    }
    T* d = dst + doff;
    const T* s = src + soff;
    if (ds == 1 && ss == 1) {
      std::memcpy(d, s, static_cast<std::size_t>(n) * sizeof(T));
    } else {
      for (std::int64_t j = 0; j < n; ++j) d[j * ds] = s[j * ss];
    }
    int k = 1;
    for (; k < rank; ++k) {
      if (++idx[static_cast<std::size_t>(k)] < ext[static_cast<std::size_t>(k)]) break;
      idx[static_cast<std::size_t>(k)] = 0;
    }
    if (k == rank) return;
  }
}

inline void copy_block(Tensor& dst, std::int64_t dst_off, const Strides& dst_st, const Tensor& src,
                       std::int64_t src_off, const Strides& src_st, const Shape& shape) {
  if (src.dtype == DType::F32) copy_strided(dst.fp() + dst_off, dst_st, src.fp() + src_off, src_st, shape);
  else copy_strided(dst.ip() + dst_off, dst_st, src.ip() + src_off, src_st, shape);
}

// A read of a constant integer list input (axes, pads, shapes).
inline std::vector<std::int64_t> ints_of(const Tensor& t) {
  std::vector<std::int64_t> v(t.numel());
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = t.int_at(k);
  return v;
}

// Rejects shapes that could exhaust memory on a hostile model.
constexpr std::int64_t MAX_ELEMENTS = std::int64_t{1} << 24;
// Bound on sizes, strides, pads and similar attributes read from a model, so
// that arithmetic on them cannot overflow.
constexpr std::int64_t MAX_EXTENT = std::int64_t{1} << 24;
// Multiply-adds a load may spend evaluating the graph's operators (each runs
// on a few frames while the graph is analysed and folded): the built-in
// networks need 11 to 18 million each. Within the size limits a small graph
// can still ask for a convolution of large constant maps and kernels, which
// kept the loader busy for seconds (minutes under the sanitizers).
constexpr double MAX_LOAD_WORK = 250e6;

inline Result<void> check_size(const Shape& s) {
  std::int64_t n = 1;
  for (int k = 0; k < s.rank; ++k) {
    if (s[k] < 0) return op_error("negative dimension in " + s.str());
    if (s[k] != 0 && n > MAX_ELEMENTS / s[k]) return op_error("tensor too large: " + s.str());
    n *= s[k];
  }
  if (n > MAX_ELEMENTS) return op_error("tensor too large: " + s.str());
  return Ok{};
}

}  // namespace krv::onnx
