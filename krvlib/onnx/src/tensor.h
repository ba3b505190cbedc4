// Tensors of the engine: float32 or int64 (every integer type is held as int64),
// with a fixed-capacity shape so that computing shapes per frame never allocates.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krv::onnx {

constexpr int MAX_RANK = 8;

struct Shape {
  std::array<std::int64_t, MAX_RANK> d{};
  int rank = 0;

  Shape() = default;
  Shape(std::initializer_list<std::int64_t> dims) {
    for (auto v : dims) d[static_cast<std::size_t>(rank++)] = v;
  }
  static Shape of(std::span<const std::int64_t> dims) {
    Shape s;
    for (auto v : dims) s.d[static_cast<std::size_t>(s.rank++)] = v;
    return s;
  }
  std::int64_t& operator[](int i) { return d[static_cast<std::size_t>(i)]; }
  std::int64_t operator[](int i) const { return d[static_cast<std::size_t>(i)]; }
  std::int64_t numel() const {
    std::int64_t n = 1;
    for (int i = 0; i < rank; ++i) n *= d[static_cast<std::size_t>(i)];
    return n;
  }
  void push(std::int64_t v) { d[static_cast<std::size_t>(rank++)] = v; }
  std::span<const std::int64_t> dims() const { return {d.data(), static_cast<std::size_t>(rank)}; }
  bool operator==(const Shape& o) const {
    if (rank != o.rank) return false;
    for (int i = 0; i < rank; ++i)
      if (d[static_cast<std::size_t>(i)] != o.d[static_cast<std::size_t>(i)]) return false;
    return true;
  }
  // "[1, 64, 1, 32]"
  std::string str() const {
    std::string s = "[";
    for (int k = 0; k < rank; ++k) s += (k ? ", " : "") + std::to_string(d[static_cast<std::size_t>(k)]);
    return s + "]";
  }
};

enum class DType : std::uint8_t { F32, I64 };

struct Tensor {
  DType dtype = DType::F32;
  Shape shape;
  std::vector<float> f;
  std::vector<std::int64_t> i;

  // Sets type and shape; storage grows only when capacity is short, so a
  // tensor that has seen its largest shape once never allocates again.
  void set(DType t, const Shape& s) {
    dtype = t;
    shape = s;
    auto n = static_cast<std::size_t>(s.numel());
    if (t == DType::F32) f.resize(n);
    else i.resize(n);
  }
  std::size_t numel() const { return static_cast<std::size_t>(shape.numel()); }
  float* fp() { return f.data(); }
  const float* fp() const { return f.data(); }
  std::int64_t* ip() { return i.data(); }
  const std::int64_t* ip() const { return i.data(); }
  // Integer view of the contents whatever the type (for shape arguments).
  std::int64_t int_at(std::size_t k) const {
    return dtype == DType::I64 ? i[k] : static_cast<std::int64_t>(f[k]);
  }
  bool same_contents(const Tensor& o) const {
    return dtype == o.dtype && shape == o.shape && (dtype == DType::F32 ? f == o.f : i == o.i);
  }
};

// Row-major strides of a shape.
inline std::array<std::int64_t, MAX_RANK> strides_of(const Shape& s) {
  std::array<std::int64_t, MAX_RANK> st{};
  std::int64_t acc = 1;
  for (int k = s.rank - 1; k >= 0; --k) {
    st[static_cast<std::size_t>(k)] = acc;
    acc *= s[k];
  }
  return st;
}

}  // namespace krv::onnx
