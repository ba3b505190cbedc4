// Arithmetic operators: element-wise with broadcasting, activations, matrix
// products (MatMul, Einsum) and reductions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels.h"
#include "op_util.h"
#include "weights.h"

namespace krv::onnx {
namespace {

enum class BinKind { Add, Sub, Mul, Div };

// Applies one operation to one pair of elements. binary_loop_as passes k as a compile-time
// constant, so once this is inlined the switch can fold away and leave a bare arithmetic loop.
template <typename T>
inline T apply(BinKind k, T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    // Shape arithmetic from a model file: wrap instead of overflowing.
    using U = std::make_unsigned_t<T>;
    // Unsigned arithmetic wraps by definition and converts back to the same bits: the largest
    // int64 plus 1 becomes the smallest.
    const U ua = static_cast<U>(a), ub = static_cast<U>(b);
    switch (k) {
      case BinKind::Add: return static_cast<T>(ua + ub);
      case BinKind::Sub: return static_cast<T>(ua - ub);
      case BinKind::Mul: return static_cast<T>(ua * ub);
      case BinKind::Div:
        // Integer division is undefined for a zero divisor and for the smallest value by -1, whose
        // quotient does not fit; both give 0 here. Float division below has no such guard and
        // follows IEEE, giving infinity or NaN.
        if (b == 0 || (b == -1 && a == std::numeric_limits<T>::min())) return 0;
        return a / b;
    }
  }
  switch (k) {
    case BinKind::Add: return a + b;
    case BinKind::Sub: return a - b;
    case BinKind::Mul: return a * b;
    case BinKind::Div: return a / b;
  }
  return a;
}

// Aligns the shapes at their last axis and reads missing leading axes as 1. {4, 1, 3} with {5, 1}
// gives {4, 5, 3}: the second shape has no first axis, the 1 stretches to 5, and the 3 stretches
// the other's 1.
Result<Shape> broadcast(const Shape& a, const Shape& b) {
  Shape out;
  out.rank = std::max(a.rank, b.rank);
  for (int k = 0; k < out.rank; ++k) {
    const int ka = k - (out.rank - a.rank), kb = k - (out.rank - b.rank);
    const std::int64_t da = ka >= 0 ? a[ka] : 1, db = kb >= 0 ? b[kb] : 1;
    if (da != db && da != 1 && db != 1)
      return op_error("shapes " + a.str() + " and " + b.str() + " do not broadcast");
    // Taking the side that is not 1, instead of the larger, keeps empty axes empty: 1 against 0
    // gives 0.
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// Strides of `s` read as `out` (0 along broadcast axes).
Strides broadcast_strides(const Shape& s, const Shape& out) {
  const Strides st = strides_of(s);
  Strides r{};
  for (int k = 0; k < out.rank; ++k) {
    const int ks = k - (out.rank - s.rank);
    // A stride of 0 makes every index along the axis read the same element. For s {5, 1} in out
    // {4, 5, 3} the result is {0, 1, 0}.
    r[static_cast<std::size_t>(k)] = ks >= 0 && s[ks] != 1 ? st[static_cast<std::size_t>(ks)] : 0;
  }
  return r;
}

// The loops over the output with the operation fixed at compile time, so
// that the innermost ones vectorise.
template <BinKind K, typename T>
void binary_loop_as(const T* a, const Shape& as, const T* b, const Shape& bs, T* o, const Shape& os) {
  const auto n = static_cast<std::size_t>(os.numel());
  // The row loop below handles a row before it tests for the end, so an empty output has to leave
  // here: {0, 3} would otherwise write three elements.
  if (n == 0) return;
  if (as == os && bs == os) {
    for (std::size_t i = 0; i < n; ++i) o[i] = apply(K, a[i], b[i]);
    return;
  }
  if (os.rank == 0) {
    o[0] = apply(K, a[0], b[0]);
    return;
  }
  const Strides sa = broadcast_strides(as, os), sb = broadcast_strides(bs, os);
  const int last = os.rank - 1;
  const std::int64_t len = os[last];
  // On the innermost axis each stride is 1, or 0 where that operand is broadcast, so the four
  // branches below cover every case.
  const std::int64_t ia = sa[static_cast<std::size_t>(last)], ib = sb[static_cast<std::size_t>(last)];
  std::array<std::int64_t, MAX_RANK> idx{};
  std::int64_t out_off = 0;
  while (true) {
    std::int64_t oa = 0, ob = 0;
    for (int k = 0; k < last; ++k) {
      oa += idx[static_cast<std::size_t>(k)] * sa[static_cast<std::size_t>(k)];
      ob += idx[static_cast<std::size_t>(k)] * sb[static_cast<std::size_t>(k)];
    }
    const T* pa = a + oa;
    const T* pb = b + ob;
    T* po = o + out_off;
    if (ia == 1 && ib == 1) {
      for (std::int64_t j = 0; j < len; ++j) po[j] = apply(K, pa[j], pb[j]);
    } else if (ia == 1) {
      // Read once into a local, the repeated operand cannot alias the output as far as the
      // compiler is concerned, which leaves the loop free to vectorise.
      const T bv = *pb;
      for (std::int64_t j = 0; j < len; ++j) po[j] = apply(K, pa[j], bv);
    } else if (ib == 1) {
      const T av = *pa;
      for (std::int64_t j = 0; j < len; ++j) po[j] = apply(K, av, pb[j]);
    } else {
      // Both strides are 0 only when both operands have extent 1 here, so len is 1 as well.
      const T v = apply(K, *pa, *pb);
      for (std::int64_t j = 0; j < len; ++j) po[j] = v;
    }
    out_off += len;
    // Steps the outer indices like an odometer, last axis fastest. That is the output's own
    // storage order, so out_off just advances by len while the input offsets are recomputed per
    // row. When every axis has wrapped, or there are no outer axes, k ends at -1 and the loop is
    // done.
    int k = last - 1;
    for (; k >= 0; --k) {
      if (++idx[static_cast<std::size_t>(k)] < os[k]) break;
      idx[static_cast<std::size_t>(k)] = 0;
    }
    if (k < 0) return;
  }
}

// Picks the operation once per call, outside the loops, and moves it from a run-time value to a
// template argument.
template <typename T>
void binary_loop(BinKind kind, const T* a, const Shape& as, const T* b, const Shape& bs, T* o,
                 const Shape& os) {
  switch (kind) {
    case BinKind::Add: return binary_loop_as<BinKind::Add>(a, as, b, bs, o, os);
    case BinKind::Sub: return binary_loop_as<BinKind::Sub>(a, as, b, bs, o, os);
    case BinKind::Mul: return binary_loop_as<BinKind::Mul>(a, as, b, bs, o, os);
    case BinKind::Div: return binary_loop_as<BinKind::Div>(a, as, b, bs, o, os);
  }
}

class BinaryOp final : public Op {
 public:
  explicit BinaryOp(BinKind k) : kind_(k) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& a = *in[0];
    const Tensor& b = *in[1];
    // Nothing converts between integers and floats: the operands must agree, and the output takes
    // their type. Anything that is not F32 goes through the integer buffers below.
    if (a.dtype != b.dtype) return op_error("operands differ in element type");
    auto shape = broadcast(a.shape, b.shape);
    if (!shape) return shape.take_error();
    Tensor& o = *out[0];
    o.set(a.dtype, shape.value());
    if (a.dtype == DType::F32) binary_loop(kind_, a.fp(), a.shape, b.fp(), b.shape, o.fp(), o.shape);
    else binary_loop(kind_, a.ip(), a.shape, b.ip(), b.shape, o.ip(), o.shape);
    return Ok{};
  }

 private:
  BinKind kind_;
};

enum class UnKind { Relu, Sigmoid, Tanh, Neg, Sqrt, Exp };

class UnaryOp final : public Op {
 public:
  explicit UnaryOp(UnKind k) : kind_(k) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    Tensor& o = *out[0];
    if (x.dtype != DType::F32) {
      // Integer tensors carry shape arithmetic, for which only Neg and Relu are defined here.
      // Negation goes through unsigned so that the smallest int64 wraps to itself instead of
      // overflowing.
      if (kind_ != UnKind::Neg && kind_ != UnKind::Relu) return op_error("needs float input");
      o.set(DType::I64, x.shape);
      for (std::size_t k = 0; k < x.numel(); ++k)
        o.i[k] = kind_ == UnKind::Neg ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(x.i[k]))
                                      : std::max<std::int64_t>(x.i[k], 0);
      return Ok{};
    }
    o.set(DType::F32, x.shape);
    const std::size_t n = x.numel();
    const float* src = x.fp();
    float* dst = o.fp();
    switch (kind_) {
      case UnKind::Relu:
        // Written as a comparison with 0, so a NaN input comes out as 0, as does -0.
        for (std::size_t k = 0; k < n; ++k) dst[k] = src[k] > 0 ? src[k] : 0.0f;
        break;
      case UnKind::Neg:
        for (std::size_t k = 0; k < n; ++k) dst[k] = -src[k];
        break;
      case UnKind::Sqrt:
        for (std::size_t k = 0; k < n; ++k) dst[k] = std::sqrt(src[k]);
        break;
      case UnKind::Exp:
        for (std::size_t k = 0; k < n; ++k) dst[k] = std::exp(src[k]);
        break;
      case UnKind::Sigmoid:
        // The sigmoid and tanh kernels work in place, so the input is copied to the output first
        // and left untouched.
        std::copy_n(src, n, dst);
        kernels().sigmoid(dst, n);
        break;
      case UnKind::Tanh:
        std::copy_n(src, n, dst);
        kernels().tanh(dst, n);
        break;
    }
    return Ok{};
  }

 private:
  UnKind kind_;
};

// Numpy-style matrix product. A constant 2-D right operand is the common
// linear layer; its rows are already in the layout the kernel streams.
class MatMulOp final : public Op {
 public:
  // Without prepacked weights b_ stays empty, which is how run knows to multiply by the tensor it
  // is given.
  MatMulOp() = default;
  MatMulOp(const Shape& b_shape, Weights b) : b_shape_(b_shape), b_(std::move(b)) {}
  std::size_t parameter_count() const override { return b_.size(); }
  // Batches a and b times rows m by columns n by k products: at most what
  // the two sizes' product over k bounds, however the batches broadcast.
  double work(std::span<const Tensor* const> in) const override {
    const Shape& a = in[0]->shape;
    if (a.rank == 0 || a[a.rank - 1] == 0) return 0.0;
    // For a {2, 3, 4} and b {4, 5} this is 24 * 20 / 4 = 120, the exact 2 * 3 * 4 * 5. When both
    // have a batch of 2 it gives 240, twice the real count, which is fine for a bound. Doubles
    // keep the product from overflowing.
    return double(in[0]->numel()) * double(in[1]->numel()) / double(a[a.rank - 1]);
  }

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& a = *in[0];
    const Tensor& b = *in[1];
    if (a.dtype != DType::F32 || b.dtype != DType::F32) return op_error("needs float inputs");
    if (a.shape.rank == 0 || b.shape.rank == 0) return op_error("scalar operand");
    Shape as = a.shape, bs = b.shape;
    const bool a_vec = as.rank == 1, b_vec = bs.rank == 1;
    // A vector on the left becomes one row and on the right one column. The added axis is dropped
    // again when the output shape is built, so {4} times {4, 5} gives {5}, and {4} times {4} a
    // scalar.
    if (a_vec) as = Shape{1, as[0]};
    if (b_vec) bs = Shape{bs[0], 1};
    const std::int64_t m = as[as.rank - 2], k = as[as.rank - 1], n = bs[bs.rank - 1];
    if (bs[bs.rank - 2] != k) return op_error("inner sizes differ: " + a.shape.str() + " x " + b.shape.str());
    Shape ab = as, bb = bs;
    ab.rank -= 2;
    bb.rank -= 2;
    auto batch = broadcast(ab, bb);
    if (!batch) return batch.take_error();
    Shape os = batch.value();
    if (os.rank + 2 > MAX_RANK) return op_error("too many dimensions");
    if (!a_vec) os.push(m);
    if (!b_vec) os.push(n);
    Tensor& o = *out[0];
    o.set(DType::F32, os);
    const auto& kern = kernels();
    if (!b_.empty()) {
      // The product uses the packed copy of b, so only the input's shape is compared; its values
      // are not read again.
      if (!(b.shape == b_shape_)) return op_error("weight shape changed");
      // The packed matrix has no batch axes, so the batches of a can be stacked as more rows of
      // one product: a {2, 3, 4} runs as 6 rows of 4. This works because batches lie one after
      // another in both a and the output.
      b_.gemm(static_cast<int>(ab.numel() * m), a.fp(), static_cast<int>(k), o.fp(), static_cast<int>(n),
              false);
      return Ok{};
    }
    if (bb.rank == 0 || bb.numel() == 1) {
      // One product: every batch row of A against the same B.
      const std::int64_t rows = ab.numel() * m;
      kern.gemm(static_cast<int>(rows), static_cast<int>(n), static_cast<int>(k), a.fp(), static_cast<int>(k),
                b.fp(), static_cast<int>(n), o.fp(), static_cast<int>(n), false);
      return Ok{};
    }
    const Shape& bt = batch.value();
    // These strides count whole matrices, not elements; the kernel call scales them by m * k and k
    // * n.
    const Strides sa = broadcast_strides(ab, bt), sb = broadcast_strides(bb, bt);
    const std::int64_t count = bt.numel();
    const Strides bst = strides_of(bt);
    for (std::int64_t t = 0; t < count; ++t) {
      std::int64_t oa = 0, ob = 0, rem = t;
      for (int d = 0; d < bt.rank; ++d) {
        const auto u = static_cast<std::size_t>(d);
        // Splits t into one index per batch axis. With batches {2, 1} and {3} the output batch is
        // {2, 3}, and t = 4 splits into (1, 1): matrix 1 of a times matrix 1 of b. A batch with a
        // zero axis has count 0, so no zero stride is ever divided by.
        const std::int64_t i = rem / bst[u];
        rem %= bst[u];
        oa += i * sa[u];
        ob += i * sb[u];
      }
      kern.gemm(static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), a.fp() + oa * m * k,
                static_cast<int>(k), b.fp() + ob * k * n, static_cast<int>(n), o.fp() + t * m * n,
                static_cast<int>(n), false);
    }
    return Ok{};
  }

 private:
  Shape b_shape_;
  Weights b_;
};

// Two-operand Einsum without repeated letters inside one operand: letters in
// both operands and the output are batch axes, in both but not the output are
// contracted, in one operand and the output are the free axes. Lowered to a
// batched matrix product between two transpositions, all planned at build.
class EinsumOp final : public Op {
 public:
  // What make_einsum works out once and run follows each time. perm_a orders a as batch, left,
  // contracted, and perm_b orders b as batch, contracted, right; entry k names the source axis
  // that becomes axis k. perm_out takes the product's axes to the output's order. An id flag marks
  // a permutation that changes nothing, so its copy is skipped. batch, m, k and n are the groups'
  // sizes multiplied out, 1 for an empty group.
  struct Plan {
    std::array<int, MAX_RANK> perm_a{}, perm_b{}, perm_out{};
    bool id_a = true, id_b = true, id_out = true;
    std::int64_t batch = 1, m = 1, k = 1, n = 1;
    Shape a, b, mid, out;  // operand shapes, [batch.., left.., right..], output
  };
  EinsumOp(Plan p, const Tensor* const_b, WeightFormat format) : p_(p) {
    // A constant b is transposed here once and then cut into one k by n matrix per batch index, so
    // run neither permutes it nor reads its values.
    if (const_b) {
      packed_b_ = true;
      std::vector<float> packed(const_b->numel());
      permute(*const_b, p_.perm_b, packed.data());
      for (std::int64_t t = 0; t < p_.batch; ++t)
        b_.emplace_back(packed.data() + t * p_.k * p_.n, static_cast<int>(p_.k), static_cast<int>(p_.n),
                        format);
    }
  }
  double work(std::span<const Tensor* const>) const override {
    return double(p_.batch) * double(p_.m) * double(p_.k) * double(p_.n);
  }
  std::size_t parameter_count() const override {
    std::size_t n = 0;
    for (const auto& w : b_) n += w.size();
    return n;
  }

  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch& scratch) const override {
    const Tensor& a = *in[0];
    const Tensor& b = *in[1];
    // The permutations, scratch sizes and packed weights were all planned for these exact shapes,
    // so any other shape is refused.
    if (!(a.shape == p_.a) || !(b.shape == p_.b) || a.dtype != DType::F32 || b.dtype != DType::F32)
      return op_error("input shapes changed");
    const float* pa = a.fp();
    if (!p_.id_a) {
      // The pointer is taken after growing, as a resize may move the buffer. a, b and c each have
      // their own buffer because all three can be in use during the product.
      Scratch::at_least(scratch.a, a.numel());
      permute(a, p_.perm_a, scratch.a.data());
      pa = scratch.a.data();
    }
    const float* pb = b.fp();
    if (!packed_b_ && !p_.id_b) {
      Scratch::at_least(scratch.b, b.numel());
      permute(b, p_.perm_b, scratch.b.data());
      pb = scratch.b.data();
    }
    Tensor& o = *out[0];
    o.set(DType::F32, p_.out);
    float* pc = o.fp();
    // When the output needs reordering, the product goes to scratch first and is transposed into o
    // afterwards. Old scratch contents do no harm, as the products overwrite instead of
    // accumulating.
    if (!p_.id_out) {
      Scratch::at_least(scratch.c, o.numel());
      pc = scratch.c.data();
    }
    const auto& kern = kernels();
    // Elements from one batch's matrix to the next in a, b and the product.
    const std::int64_t sa = p_.m * p_.k, sb = p_.k * p_.n, sc = p_.m * p_.n;
    for (std::int64_t t = 0; t < p_.batch; ++t) {
      if (packed_b_)
        b_[static_cast<std::size_t>(t)].gemm(static_cast<int>(p_.m), pa + t * sa, static_cast<int>(p_.k),
                                             pc + t * sc, static_cast<int>(p_.n), false);
      else
        kern.gemm(static_cast<int>(p_.m), static_cast<int>(p_.n), static_cast<int>(p_.k), pa + t * sa,
                  static_cast<int>(p_.k), pb + t * sb, static_cast<int>(p_.n), pc + t * sc,
                  static_cast<int>(p_.n), false);
    }
    // Walks the output in its own order and reads the product through strides rearranged to match.
    if (!p_.id_out)
      copy_strided(o.fp(), strides_of(p_.out), pc, permuted_strides(p_.mid, p_.perm_out), p_.out);
    return Ok{};
  }

  static Shape permuted(const Shape& s, const std::array<int, MAX_RANK>& perm) {
    Shape r;
    for (int k = 0; k < s.rank; ++k) r.push(s[perm[static_cast<std::size_t>(k)]]);
    return r;
  }
  // Strides for reading s in place, in permuted order: {2, 3, 4} has strides {12, 4, 1}, and perm
  // {2, 0, 1} gives shape {4, 2, 3} with strides {1, 12, 4}.
  static Strides permuted_strides(const Shape& s, const std::array<int, MAX_RANK>& perm) {
    const Strides st = strides_of(s);
    Strides r{};
    for (int k = 0; k < s.rank; ++k)
      r[static_cast<std::size_t>(k)] = st[static_cast<std::size_t>(perm[static_cast<std::size_t>(k)])];
    return r;
  }
  static void permute(const Tensor& x, const std::array<int, MAX_RANK>& perm, float* dst) {
    const Shape ps = permuted(x.shape, perm);
    copy_strided(dst, strides_of(ps), x.fp(), permuted_strides(x.shape, perm), ps);
  }

 private:
  Plan p_;
  // Kept apart from b_ being empty: a constant b with a batch of 0 is packed too, yet has no
  // entries.
  bool packed_b_ = false;
  std::vector<Weights> b_;  // per batch index
};

// Plans the product in stages: rewrite both terms as plain letters, settle the output term, check
// letter sizes, sort letters into batch, left, right and contracted, then derive permutations and
// sizes. For "ij,jk->ki" left is i, right is k and contracted is j; both operands are already in
// order, and only the product "ik" needs transposing, with perm_out {1, 0}.
Result<std::unique_ptr<Op>> make_einsum(const OpSetup& s) {
  if (s.in.size() != 2 || !s.has(0) || !s.has(1)) return op_error("only two operands are supported");
  std::string eq;
  for (char c : s.node.attr_s("equation", ""))
    if (c != ' ') eq += c;
  const auto arrow = eq.find("->");
  const std::string lhs = eq.substr(0, arrow);
  const auto comma = lhs.find(',');
  if (comma == std::string::npos) return op_error("equation needs two operands");
  std::string terms[2] = {lhs.substr(0, comma), lhs.substr(comma + 1)};
  const Tensor* ops[2] = {s.in[0], s.in[1]};
  // Ellipsis axes become the letters '0'.. so the rest of the planning is uniform.
  // Ellipsis axes become the letters '0'.. (right-aligned across operands) so
  // the rest of the planning is uniform.
  int extra[2] = {-1, -1};
  // extra holds how many axes each ellipsis stands for. -1 means the term has none, which differs
  // from 0, an ellipsis that covers no axis.
  for (int t = 0; t < 2; ++t) {
    const auto e = terms[t].find("...");
    const int explicit_count = static_cast<int>(terms[t].size()) - (e == std::string::npos ? 0 : 3);
    const int rank = ops[t]->shape.rank;
    if (e == std::string::npos ? explicit_count != rank : explicit_count > rank)
      return op_error("equation does not match operand rank");
    if (e != std::string::npos) extra[t] = rank - explicit_count;
  }
  const int ell_rank = std::max(extra[0], extra[1]);
  for (int t = 0; t < 2; ++t) {
    if (extra[t] < 0) continue;
    const auto e = terms[t].find("...");
    std::string fill;
    // "...ij,...jk" with ranks 4 and 3 has extra 2 and 1, so the terms become "01ij" and "1jk".
    // Here 1 is a batch axis, while 0 belongs to the first operand alone and ends up among the
    // left axes.
    for (int k = 0; k < extra[t]; ++k) fill += static_cast<char>('0' + (ell_rank - extra[t] + k));
    terms[t] = terms[t].substr(0, e) + fill + terms[t].substr(e + 3);
  }
  std::string out;
  if (arrow != std::string::npos) {
    out = eq.substr(arrow + 2);
    const auto e = out.find("...");
    if (e != std::string::npos) {
      std::string fill;
      for (int k = 0; k < std::max(0, ell_rank); ++k) fill += static_cast<char>('0' + k);
      out = out.substr(0, e) + fill + out.substr(e + 3);
    }
  } else {
    // Without an arrow the output is the ellipsis axes followed by the letters that occur once
    // across both terms, in character order, capitals first. "ij,jk" therefore yields "ik". The
    // ellipsis digits lie outside the range 'A' to 'z' and are not counted again.
    for (int k = 0; k < std::max(0, ell_rank); ++k) out += static_cast<char>('0' + k);
    std::string letters;
    for (char c = 'A'; c <= 'z'; ++c) {
      const auto cnt =
          std::count(terms[0].begin(), terms[0].end(), c) + std::count(terms[1].begin(), terms[1].end(), c);
      if (cnt == 1) letters += c;
    }
    out += letters;
  }
  std::map<char, std::int64_t> size;
  for (int t = 0; t < 2; ++t) {
    for (std::size_t k = 0; k < terms[t].size(); ++k) {
      const char c = terms[t][k];
      if (std::count(terms[t].begin(), terms[t].end(), c) != 1)
        return op_error("repeated letter in one operand");
      const std::int64_t d = ops[t]->shape[static_cast<int>(k)];
      // A letter must have one size in both operands. This holds for ellipsis axes too, so an
      // extent of 1 is not stretched to match a larger one.
      auto [it, fresh] = size.emplace(c, d);
      if (!fresh && it->second != d) return op_error(std::string("sizes of '") + c + "' differ");
    }
  }
  // Going through the output in order keeps each group in output order, so the final transposition
  // drops out when the output already lists batch, then left, then right.
  std::string batch, left, right, contract;
  for (char c : out) {
    const bool ina = terms[0].find(c) != std::string::npos, inb = terms[1].find(c) != std::string::npos;
    if (!ina && !inb) return op_error(std::string("output letter '") + c + "' is in no operand");
    (ina && inb ? batch : ina ? left : right) += c;
  }
  for (char c : terms[0]) {
    if (out.find(c) != std::string::npos) continue;
    if (terms[1].find(c) == std::string::npos)
      return op_error("summing over a letter of one operand is not supported");
    contract += c;
  }
  // The shared letters were collected from the first term, so this pass only looks for ones that
  // neither the output nor the first operand has.
  for (char c : terms[1])
    if (out.find(c) == std::string::npos && terms[0].find(c) == std::string::npos)
      return op_error("summing over a letter of one operand is not supported");
  EinsumOp::Plan p;
  p.a = ops[0]->shape;
  p.b = ops[1]->shape;
  auto fill_perm = [](const std::string& term, const std::string& order, std::array<int, MAX_RANK>& perm) {
    bool id = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
      perm[k] = static_cast<int>(term.find(order[k]));
      id = id && perm[k] == static_cast<int>(k);
    }
    return id;
  };
  // The same contract string orders both operands, so their contracted axes flatten to matching
  // positions even when the terms list them differently.
  p.id_a = fill_perm(terms[0], batch + left + contract, p.perm_a);
  p.id_b = fill_perm(terms[1], batch + contract + right, p.perm_b);
  const std::string mid = batch + left + right;
  p.id_out = fill_perm(mid, out, p.perm_out);
  // Groups without letters keep the size 1: "i,j->ij" contracts nothing and runs as m by 1 times 1
  // by n, an outer product.
  for (char c : batch) p.batch *= size[c];
  for (char c : left) p.m *= size[c];
  for (char c : contract) p.k *= size[c];
  for (char c : right) p.n *= size[c];
  for (char c : mid) p.mid.push(size[c]);
  for (char c : out) p.out.push(size[c]);
  // Only a constant second operand is packed; a constant first one is read like any other input.
  return std::unique_ptr<Op>(new EinsumOp(p, s.constant(1) ? s.in[1] : nullptr, s.weight_format));
}

enum class RedKind { Max, Sum, Mean };

// Reduces in one pass over the input: each element is folded into the output element that its kept
// axes select. Shapes and axes are fixed at build, and run refuses anything else.
class ReduceOp final : public Op {
 public:
  ReduceOp(RedKind k, Shape in, Shape out, std::array<bool, MAX_RANK> reduced)
      : kind_(k), in_(in), out_(out), reduced_(reduced) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    if (!(x.shape == in_) || x.dtype != DType::F32) return op_error("input shape changed");
    Tensor& o = *out[0];
    o.set(DType::F32, out_);
    // Starts from the value that leaves the first element unchanged: minus infinity for a maximum,
    // 0 for a sum or mean.
    std::fill(o.f.begin(), o.f.end(), kind_ == RedKind::Max ? -std::numeric_limits<float>::infinity() : 0.0f);
    // Output strides seen from the input's axes (0 along reduced axes).
    Strides ost{};
    std::int64_t acc = 1;
    // Reducing axis 1 of {2, 3, 4} gives strides {4, 0, 1}, so element (1, 2, 3) lands at 4 + 3 =
    // 7, the last of 8. Axes kept as 1 do not move anything, so the same strides serve with and
    // without keepdims.
    for (int k = in_.rank - 1; k >= 0; --k) {
      if (reduced_[static_cast<std::size_t>(k)]) continue;
      ost[static_cast<std::size_t>(k)] = acc;
      acc *= in_[k];
    }
    const std::size_t n = x.numel();
    // make_reduce refuses to reduce an empty axis, so an empty input means an empty output and no
    // element is left at its starting value.
    if (n == 0) return Ok{};
    std::array<std::int64_t, MAX_RANK> idx{};
    for (std::size_t e = 0; e < n; ++e) {
      std::int64_t oi = 0;
      for (int k = 0; k < in_.rank; ++k)
        oi += idx[static_cast<std::size_t>(k)] * ost[static_cast<std::size_t>(k)];
      float& dst = o.f[static_cast<std::size_t>(oi)];
      // A NaN never compares greater, so the maximum passes over it, while a sum or mean carries
      // it through.
      dst = kind_ == RedKind::Max ? std::max(dst, x.f[e]) : dst + x.f[e];
      for (int k = in_.rank - 1; k >= 0; --k) {
        if (++idx[static_cast<std::size_t>(k)] < in_[k]) break;
        idx[static_cast<std::size_t>(k)] = 0;
      }
    }
    if (kind_ == RedKind::Mean) {
      // One over the number of elements folded into each output: 8 / 24 = 1/3 in the example
      // above.
      const float scale = static_cast<float>(out_.numel()) / static_cast<float>(n);
      for (float& v : o.f) v *= scale;
    }
    return Ok{};
  }

 private:
  RedKind kind_;
  Shape in_, out_;
  std::array<bool, MAX_RANK> reduced_;
};

Result<std::unique_ptr<Op>> make_reduce(const OpSetup& s, RedKind kind) {
  const Shape& in = s.in[0]->shape;
  std::vector<std::int64_t> axes;
  // Axes may come as an attribute or as a second input; the attribute wins. The input has to be
  // constant because the output shape is fixed here.
  if (const auto* a = s.node.attr_ints("axes")) {
    axes = *a;
  } else if (s.has(1)) {
    if (!s.constant(1)) return op_error("axes must be constant");
    axes = ints_of(*s.in[1]);
  }
  std::array<bool, MAX_RANK> reduced{};
  // No axes means reduce them all, unless the node asks for a no-op, in which case run copies the
  // input. Flags set beyond the rank are ignored, as the loops stop at in.rank.
  if (axes.empty()) {
    if (s.node.attr_i("noop_with_empty_axes", 0) != 0) reduced.fill(false);
    else reduced.fill(true);
  }
  for (auto a : axes) {
    auto ax = norm_axis(a, in.rank);
    if (!ax) return ax.take_error();
    reduced[static_cast<std::size_t>(ax.value())] = true;
  }
  // The one-frame form would see a single frame where the whole sequence is meant. An input
  // without a time axis has -1 here and never matches.
  for (int k = 0; k < in.rank; ++k)
    if (reduced[static_cast<std::size_t>(k)] && s.time_axis[0] == k)
      return op_error("reduces over the time axis");
  const bool keep = s.node.attr_i("keepdims", 1) != 0;
  Shape out;
  // {2, 3, 4} reduced over axis 1 becomes {2, 1, 4} with keepdims and {2, 4} without.
  for (int k = 0; k < in.rank; ++k) {
    if (!reduced[static_cast<std::size_t>(k)]) out.push(in[k]);
    else if (keep) out.push(1);
    if (reduced[static_cast<std::size_t>(k)] && in[k] == 0) return op_error("reduces an empty axis");
  }
  return std::unique_ptr<Op>(new ReduceOp(kind, in, out, reduced));
}

// OpFactory is a plain function pointer and cannot carry a kind, so each kind gets its own
// instantiation for the table; make_unary and make_reduce_kind do the same.
template <BinKind K>
Result<std::unique_ptr<Op>> make_binary(const OpSetup&) {
  return std::unique_ptr<Op>(new BinaryOp(K));
}

template <UnKind K>
Result<std::unique_ptr<Op>> make_unary(const OpSetup&) {
  return std::unique_ptr<Op>(new UnaryOp(K));
}

template <RedKind K>
Result<std::unique_ptr<Op>> make_reduce_kind(const OpSetup& s) {
  return make_reduce(s, K);
}

// Packing goes through OpSetup::packed, so a pack cache, when there is one, can share the weights
// between builds of this node. A constant b of another rank falls through to the unpacked form,
// which also handles batches of matrices.
Result<std::unique_ptr<Op>> make_matmul(const OpSetup& s) {
  // A constant matrix on the right is a linear layer: prepack its weights.
  if (s.constant(1) && s.in[1]->shape.rank == 2 && s.in[1]->dtype == DType::F32)
    return std::unique_ptr<Op>(new MatMulOp(s.in[1]->shape, s.packed(1, 0, [&] {
      return Weights(s.in[1]->fp(), static_cast<int>(s.in[1]->shape[0]), static_cast<int>(s.in[1]->shape[1]),
                     s.weight_format);
    })));
  return std::unique_ptr<Op>(new MatMulOp());
}

}  // namespace

// The table is static because the returned span only points at it. The reductions allow a second
// input for the axes, which make_reduce reads.
std::span<const OpInfo> math_ops() {
  static const OpInfo ops[] = {
      {"Add", 7, ANY_LATER_OPSET, {2, 2}, {1, 1}, make_binary<BinKind::Add>, "a + b, broadcasting"},
      {"Sub", 7, ANY_LATER_OPSET, {2, 2}, {1, 1}, make_binary<BinKind::Sub>, "a - b, broadcasting"},
      {"Mul", 7, ANY_LATER_OPSET, {2, 2}, {1, 1}, make_binary<BinKind::Mul>, "a * b, broadcasting"},
      {"Div", 7, ANY_LATER_OPSET, {2, 2}, {1, 1}, make_binary<BinKind::Div>, "a / b, broadcasting"},
      {"Relu", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_unary<UnKind::Relu>, "max(x, 0)"},
      {"Sigmoid", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_unary<UnKind::Sigmoid>, "1 / (1 + exp(-x))"},
      {"Tanh", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_unary<UnKind::Tanh>, "tanh(x)"},
      {"Neg", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_unary<UnKind::Neg>, "-x"},
      {"Sqrt", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_unary<UnKind::Sqrt>, "square root"},
      {"Exp", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_unary<UnKind::Exp>, "e to the x"},
      {"MatMul",
       7,
       ANY_LATER_OPSET,
       {2, 2},
       {1, 1},
       make_matmul,
       "matrix product; a constant right-hand matrix is prepacked"},
      {"Einsum",
       7,
       ANY_LATER_OPSET,
       {2, 2},
       {1, 1},
       make_einsum,
       "two operands, with or without an ellipsis, no repeated letter in one operand"},
      {"ReduceMax",
       7,
       ANY_LATER_OPSET,
       {1, 2},
       {1, 1},
       make_reduce_kind<RedKind::Max>,
       "maximum over axes, not over time"},
      {"ReduceSum",
       7,
       ANY_LATER_OPSET,
       {1, 2},
       {1, 1},
       make_reduce_kind<RedKind::Sum>,
       "sum over axes, not over time"},
      {"ReduceMean",
       7,
       ANY_LATER_OPSET,
       {1, 2},
       {1, 1},
       make_reduce_kind<RedKind::Mean>,
       "mean over axes, not over time"},
  };
  return ops;
}

}  // namespace krv::onnx
