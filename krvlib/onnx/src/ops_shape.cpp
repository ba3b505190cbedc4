// Operators that move data without arithmetic: shape queries and reshaping,
// concatenation, slicing, gathering, padding, transposition, casts, constants,
// and the engine's delay line.
#include <algorithm>
#include <limits>

#include "op_util.h"

namespace krv::onnx {
namespace {

// Tries the value attributes in a fixed order and takes the first one whose kind matches its name,
// so an attribute of the wrong kind falls through to the next test. Single numbers become rank-0
// tensors and lists become rank-1: value_ints of [2, 3] gives an I64 tensor of shape {2}.
Result<Tensor> tensor_attr(const Node& n) {
  if (const Attr* a = n.attr("value"); a && a->kind == Attr::Kind::Tensor) return a->t;
  Tensor t;
  if (const Attr* a = n.attr("value_float"); a && a->kind == Attr::Kind::Float) {
    t.set(DType::F32, Shape{});
    t.f[0] = a->f;
  } else if (const Attr* b = n.attr("value_int"); b && b->kind == Attr::Kind::Int) {
    t.set(DType::I64, Shape{});
    t.i[0] = b->i;
  } else if (const Attr* c = n.attr("value_floats"); c && c->kind == Attr::Kind::Floats) {
    t.set(DType::F32, Shape{static_cast<std::int64_t>(c->floats.size())});
    t.f = c->floats;
  } else if (const Attr* d = n.attr("value_ints"); d && d->kind == Attr::Kind::Ints) {
    t.set(DType::I64, Shape{static_cast<std::int64_t>(d->ints.size())});
    t.i = d->ints;
  } else {
    return op_error("no supported value attribute");
  }
  return t;
}

// Holds the value decoded at build time and copies it into the caller's output on each run. The
// member is not handed out, so whatever later writes to the output cannot change the constant.
class ConstantOp final : public Op {
 public:
  explicit ConstantOp(Tensor t) : t_(std::move(t)) {}
  Result<void> run(std::span<const Tensor* const>, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    Tensor& o = *out[0];
    // set has to come before the copy: it gives the output its type and size, and std::copy writes
    // through begin() without growing anything.
    o.set(t_.dtype, t_.shape);
    if (t_.dtype == DType::F32) std::copy(t_.f.begin(), t_.f.end(), o.f.begin());
    else std::copy(t_.i.begin(), t_.i.end(), o.i.begin());
    return Ok{};
  }

 private:
  Tensor t_;
};

// The output shape here comes from the input's values at run time, not from its dimensions. v_
// must hold exactly one element, which make_constant_of_shape ensures, because run reads only
// index 0.
class ConstantOfShapeOp final : public Op {
 public:
  explicit ConstantOfShapeOp(Tensor v) : v_(std::move(v)) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& s = *in[0];
    // The element count of the input is the rank of the output, so it is bounded before the pushes
    // below fill the fixed-capacity Shape.
    if (s.numel() > MAX_RANK) return op_error("shape has too many dimensions");
    Shape shape;
    // An input holding [2, 3] asks for a 2x3 output. An empty input pushes no axis and leaves rank
    // 0.
    for (std::size_t k = 0; k < s.numel(); ++k) shape.push(s.int_at(k));
    // The sizes come straight from tensor data, so they are checked before set allocates storage
    // for them.
    if (auto r = check_size(shape); !r) return r;
    out[0]->set(v_.dtype, shape);
    if (v_.dtype == DType::F32) std::fill(out[0]->f.begin(), out[0]->f.end(), v_.f[0]);
    else std::fill(out[0]->i.begin(), out[0]->i.end(), v_.i[0]);
    return Ok{};
  }

 private:
  Tensor v_;
};

// Reports the slice [start, end) of the input's dimensions as a one-dimensional I64 tensor. The
// bounds are resolved in run because they depend on the input's rank.
class ShapeOp final : public Op {
 public:
  ShapeOp(std::int64_t start, std::int64_t end) : start_(start), end_(end) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const int r = in[0]->shape.rank;
    // Negative bounds count from the end, and anything outside is clamped instead of refused. At
    // rank 4, a start of -2 becomes 2 and an end of 8 becomes 4, which selects the last two
    // dimensions.
    auto clampi = [r](std::int64_t v) { return std::clamp<std::int64_t>(v < 0 ? v + r : v, 0, r); };
    // Raising the end to at least the start turns a reversed range into an empty result; otherwise
    // e - b would be a negative size.
    const std::int64_t b = clampi(start_), e = std::max(b, clampi(end_));
    out[0]->set(DType::I64, Shape{e - b});
    for (std::int64_t k = b; k < e; ++k)
      out[0]->i[static_cast<std::size_t>(k - b)] = in[0]->shape[static_cast<int>(k)];
    return Ok{};
  }

 private:
  std::int64_t start_, end_;
};

// Reshape, Squeeze, Unsqueeze, Identity, Flatten: same data, new shape. The
// shape is worked out at build time (frame shapes never change).
class ViewOp final : public Op {
 public:
  explicit ViewOp(Shape s) : shape_(s) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    // Only the element count is compared, not the layout of axes. Equal counts are what make the
    // flat copy below fill the output exactly.
    if (static_cast<std::int64_t>(x.numel()) != shape_.numel())
      return op_error("input of " + x.shape.str() + " does not fit " + shape_.str());
    Tensor& o = *out[0];
    o.set(x.dtype, shape_);
    if (x.dtype == DType::F32) std::copy(x.f.begin(), x.f.end(), o.f.begin());
    else std::copy(x.i.begin(), x.i.end(), o.i.begin());
    return Ok{};
  }

 private:
  Shape shape_;
};

// Resolves the special entries of a Reshape target against the input shape: 0 copies the input
// size at the same position unless allow_zero is set, and a single -1 takes whatever is left. For
// a 2x3x4 input and target [0, -1], the 0 becomes 2, known is 2, and the -1 becomes 24 / 2 = 12,
// giving 2x12.
Result<Shape> reshape_target(const Shape& in, const Tensor& target, bool allow_zero) {
  if (target.numel() > MAX_RANK) return op_error("target shape has too many dimensions");
  Shape out;
  int infer = -1;
  std::int64_t known = 1;
  for (std::size_t k = 0; k < target.numel(); ++k) {
    std::int64_t v = target.int_at(k);
    if (v == 0 && !allow_zero) {
      // The position in the target doubles as the input axis, so a 0 beyond the input's rank has
      // no size to copy.
      if (static_cast<int>(k) >= in.rank) return op_error("0 in target shape refers to a missing axis");
      v = in[static_cast<int>(k)];
    }
    if (v == -1) {
      if (infer >= 0) return op_error("more than one -1 in target shape");
      infer = static_cast<int>(k);
      // The 1 only holds the axis's place so that later sizes land at the right index; it is
      // overwritten once the product of the known sizes is complete.
      out.push(1);
      continue;
    }
    if (v < 0 || v > MAX_ELEMENTS) return op_error("bad size in target shape");
    out.push(v);
    known *= v;
  }
  if (infer >= 0) {
    // Testing known for zero first protects the remainder and the division. The remainder test
    // rejects targets that do not divide evenly, such as 24 elements over a known product of 5.
    if (known == 0 || in.numel() % known != 0)
      return op_error("cannot reshape " + in.str() + " to the target shape");
    out[infer] = in.numel() / known;
  }
  // This is the real test for targets without a -1, whose product has not yet been compared with
  // the input.
  if (out.numel() != in.numel()) return op_error("cannot reshape " + in.str() + " to " + out.str());
  return out;
}

// Reads axes from the attribute if there is one, otherwise from the given input, which must be
// constant because shapes are fixed at build time. When neither exists the list is empty, and the
// caller decides what that means: Squeeze then drops all axes of size 1, while Unsqueeze adds
// none.
Result<std::vector<std::int64_t>> axes_of(const OpSetup& s, std::size_t input) {
  if (const auto* a = s.node.attr_ints("axes")) return *a;
  if (s.has(input)) {
    if (!s.constant(input)) return op_error("axes must be constant");
    return ints_of(*s.in[input]);
  }
  return std::vector<std::int64_t>{};
}

// Works out the output shape for five operators that differ in nothing else, then wraps it in one
// ViewOp. The final branch takes whatever name the earlier ones did not match, so another operator
// routed here needs its own branch.
Result<std::unique_ptr<Op>> make_view(const OpSetup& s) {
  const Node& n = s.node;
  const Shape& in = s.in[0]->shape;
  Shape out;
  if (n.op == "Identity") {
    out = in;
  } else if (n.op == "Reshape") {
    if (!s.has(1) || !s.constant(1)) return op_error("target shape must be constant");
    auto r = reshape_target(in, *s.in[1], n.attr_i("allowzero", 0) != 0);
    if (!r) return r.take_error();
    out = r.value();
  } else if (n.op == "Flatten") {
    auto ax = norm_axis(n.attr_i("axis", 1), in.rank + 1);
    if (!ax) return ax.take_error();
    std::int64_t a = 1, b = 1;
    // Sizes before the chosen axis multiply into a and the rest into b. A 2x3x4 input gives 2x12
    // for axis 1 and 1x24 for axis 0, where the empty product stays 1.
    for (int k = 0; k < in.rank; ++k) (k < ax.value() ? a : b) *= in[k];
    out = Shape{a, b};
  } else if (n.op == "Squeeze") {
    auto axes = axes_of(s, 1);
    if (!axes) return axes.take_error();
    // Axes are marked first and removed in one pass afterwards, so their order does not matter and
    // a repeated axis has no further effect.
    std::array<bool, MAX_RANK> drop{};
    for (auto a : axes.value()) {
      auto ax = norm_axis(a, in.rank);
      if (!ax) return ax.take_error();
      if (in[ax.value()] != 1)
        return op_error("cannot squeeze axis " + std::to_string(a) + " of " + in.str());
      drop[static_cast<std::size_t>(ax.value())] = true;
    }
    // Without axes, each dimension of size 1 goes; with axes, only the marked ones do. A 1x3x1
    // input becomes 3 in the first case and 3x1 when only axis 0 is listed.
    for (int k = 0; k < in.rank; ++k)
      if (!(axes.value().empty() ? in[k] == 1 : drop[static_cast<std::size_t>(k)])) out.push(in[k]);
  } else {  // Unsqueeze
    auto axes = axes_of(s, 1);
    if (!axes) return axes.take_error();
    // The axes of Unsqueeze number the positions of the result, so the result's rank must be known
    // before they are normalised. For a 3x4 input and axes [0, 3], the rank is 4 and the shape
    // becomes 1x3x4x1.
    const int rank = in.rank + static_cast<int>(axes.value().size());
    if (rank > MAX_RANK) return op_error("result has too many dimensions");
    std::array<bool, MAX_RANK> add{};
    for (auto a : axes.value()) {
      auto ax = norm_axis(a, rank);
      if (!ax) return ax.take_error();
      // A repeated axis would be counted twice in rank but marked once, and the loop below would
      // then read past the input's last axis.
      if (add[static_cast<std::size_t>(ax.value())]) return op_error("repeated axis");
      add[static_cast<std::size_t>(ax.value())] = true;
    }
    int src = 0;
    // src moves on only where no axis is inserted, which keeps the input's sizes in their order.
    for (int k = 0; k < rank; ++k) out.push(add[static_cast<std::size_t>(k)] ? 1 : in[src++]);
  }
  return std::unique_ptr<Op>(new ViewOp(out));
}

class CastOp final : public Op {
 public:
  explicit CastOp(DType to) : to_(to) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    Tensor& o = *out[0];
    o.set(to_, x.shape);
    const std::size_t n = x.numel();
    // With equal types the values are copied unconverted, so 64-bit integers do not lose digits by
    // passing through float.
    if (x.dtype == to_) {
      if (to_ == DType::F32) std::copy(x.f.begin(), x.f.end(), o.f.begin());
      else std::copy(x.i.begin(), x.i.end(), o.i.begin());
    } else if (to_ == DType::F32) {
      // Integers beyond 2^24 in magnitude may be rounded here, since a float cannot represent all
      // of them.
      for (std::size_t k = 0; k < n; ++k) o.f[k] = static_cast<float>(x.i[k]);
    } else {
      // NaN is the one value that differs from itself, and it must be caught first because it
      // fails both range tests and would reach the cast. The limit of 9.2e18 lies just under 2^63,
      // so whatever passes it fits. As an example, -2.7 becomes -2.
      for (std::size_t k = 0; k < n; ++k) {
        const float v = x.f[k];
        // Truncation toward zero; out-of-range values saturate instead of being undefined.
        o.i[k] = !(v == v)       ? 0
                 : v >= 9.2e18f  ? std::numeric_limits<std::int64_t>::max()
                 : v <= -9.2e18f ? std::numeric_limits<std::int64_t>::min()
                                 : static_cast<std::int64_t>(v);
      }
    }
    return Ok{};
  }

 private:
  DType to_;
};

// Joins its inputs in two passes: the first checks them and adds up the axis, the second copies
// each one in behind the last. The axis is stored as given and resolved in run against the first
// input's rank.
class ConcatOp final : public Op {
 public:
  explicit ConcatOp(std::int64_t axis) : axis_(axis) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& first = *in[0];
    auto ax = norm_axis(axis_, first.shape.rank);
    if (!ax) return ax.take_error();
    const int a = ax.value();
    Shape shape = first.shape;
    // The axis starts at 0 because the loop also visits the first input and adds its size there.
    shape[a] = 0;
    for (const Tensor* t : in) {
      if (t->dtype != first.dtype || t->shape.rank != first.shape.rank)
        return op_error("inputs differ in type or rank");
      for (int k = 0; k < shape.rank; ++k)
        if (k != a && t->shape[k] != first.shape[k])
          return op_error("input " + t->shape.str() + " does not match " + first.shape.str());
      shape[a] += t->shape[a];
    }
    Tensor& o = *out[0];
    o.set(first.dtype, shape);
    const Strides ost = strides_of(shape);
    // off counts positions along the axis, and multiplying it by the output's stride turns it into
    // an element offset. Joining 2x3 and 2x5 along axis 1 gives 2x8, with the second input
    // starting at position 3 of each row.
    std::int64_t off = 0;
    for (const Tensor* t : in) {
      copy_block(o, off * ost[static_cast<std::size_t>(a)], ost, *t, 0, strides_of(t->shape), t->shape);
      off += t->shape[a];
    }
    return Ok{};
  }

 private:
  std::int64_t axis_;
};

// Cuts the input into consecutive ranges along one axis. make_split has already matched the sizes
// to the number of outputs and to the length of the axis, and run relies on both.
class SplitOp final : public Op {
 public:
  SplitOp(int axis, std::vector<std::int64_t> sizes) : axis_(axis), sizes_(std::move(sizes)) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    const Strides ist = strides_of(x.shape);
    std::int64_t off = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
      Shape shape = x.shape;
      shape[axis_] = sizes_[k];
      // An output may be null, in which case its copy is skipped, but off still has to advance
      // below or the following parts would start too early.
      if (out[k] != nullptr) {
        out[k]->set(x.dtype, shape);
        copy_block(*out[k], 0, strides_of(shape), x, off * ist[static_cast<std::size_t>(axis_)], ist, shape);
      }
      off += sizes_[k];
    }
    return Ok{};
  }

 private:
  int axis_;
  std::vector<std::int64_t> sizes_;
};

// Sizes come from the attribute, then from a constant input, and otherwise from an even division.
// All three pass through the same checks below before SplitOp is built.
Result<std::unique_ptr<Op>> make_split(const OpSetup& s) {
  const Shape& in = s.in[0]->shape;
  auto ax = norm_axis(s.node.attr_i("axis", 0), in.rank);
  if (!ax) return ax.take_error();
  std::vector<std::int64_t> sizes;
  if (const auto* a = s.node.attr_ints("split")) {
    sizes = *a;
  } else if (s.has(1)) {
    if (!s.constant(1)) return op_error("split sizes must be constant");
    sizes = ints_of(*s.in[1]);
  } else {
    const auto parts = static_cast<std::int64_t>(s.node.outputs.size());
    const std::int64_t dim = in[ax.value()];
    // Rounding up makes the last part the short one: an axis of 7 in three parts gives 3, 3 and 1.
    // If the axis is too short the remainder goes negative, as with 5 in four parts (2, 2, 1, -1),
    // and the size check below rejects it.
    const std::int64_t each = (dim + parts - 1) / parts;
    for (std::int64_t k = 0; k < parts; ++k) sizes.push_back(std::min(each, dim - k * each));
  }
  std::int64_t total = 0;
  for (auto v : sizes) {
    // Each size is bounded by the axis before it is added, which also stops a negative size from
    // cancelling out an oversized one in the total.
    if (v < 0 || v > in[ax.value()]) return op_error("bad split size");
    total += v;
  }
  if (sizes.size() != s.node.outputs.size() || total != in[ax.value()])
    return op_error("split sizes do not match axis of " + in.str());
  return std::unique_ptr<Op>(new SplitOp(ax.value(), std::move(sizes)));
}

// Runs a slice that make_slice has reduced to a start and a step per input axis. The copy is a
// strided read of the source into a dense output.
class SliceOp final : public Op {
 public:
  SliceOp(Shape out, Shape in, std::array<std::int64_t, MAX_RANK> start,
          std::array<std::int64_t, MAX_RANK> step)
      : out_(out), in_(in), start_(start), step_(step) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    // The starts and the output shape were computed for in_; with another shape they would select
    // the wrong elements or point outside the data.
    if (!(x.shape == in_)) return op_error("input shape changed");
    const Strides ist = strides_of(in_);
    Strides sst{};
    std::int64_t off = 0;
    // The starts add up to one element offset, and each step scales the stride of its axis.
    // Reversing an axis of 5 with stride 1 starts at offset 4 and reads with stride -1.
    for (int k = 0; k < in_.rank; ++k) {
      off += start_[static_cast<std::size_t>(k)] * ist[static_cast<std::size_t>(k)];
      sst[static_cast<std::size_t>(k)] =
          step_[static_cast<std::size_t>(k)] * ist[static_cast<std::size_t>(k)];
    }
    out[0]->set(x.dtype, out_);
    // An empty result can leave a start just outside its axis, at dim or at -1, so no copy is
    // attempted from that offset.
    if (out_.numel() > 0) copy_block(*out[0], 0, strides_of(out_), x, off, sst, out_);
    return Ok{};
  }

 private:
  Shape out_, in_;
  std::array<std::int64_t, MAX_RANK> start_, step_;
};

// Gathers the bounds from attributes or constant inputs, fills in defaults, and reduces each named
// axis to a start, a step and a length for SliceOp.
Result<std::unique_ptr<Op>> make_slice(const OpSetup& s) {
  const Shape& in = s.in[0]->shape;
  std::vector<std::int64_t> starts, ends, axes, steps;
  // The attribute form has no steps, so steps stays empty here and becomes all ones below.
  if (s.opset < 10) {
    if (const auto* a = s.node.attr_ints("starts")) starts = *a;
    if (const auto* a = s.node.attr_ints("ends")) ends = *a;
    if (const auto* a = s.node.attr_ints("axes")) axes = *a;
  } else {
    for (std::size_t k = 1; k < s.in.size(); ++k)
      if (s.has(k) && !s.constant(k)) return op_error("slice bounds must be constant");
    if (!s.has(1) || !s.has(2)) return op_error("missing starts or ends");
    starts = ints_of(*s.in[1]);
    ends = ints_of(*s.in[2]);
    if (s.has(3)) axes = ints_of(*s.in[3]);
    if (s.has(4)) steps = ints_of(*s.in[4]);
  }
  if (axes.empty())
    for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return op_error("starts, ends, axes and steps differ in length");
  Shape out = in;
  std::array<std::int64_t, MAX_RANK> st{}, sp{};
  // Axes that are not named keep start 0, step 1 and their full size from the input shape.
  sp.fill(1);
  std::array<bool, MAX_RANK> seen{};
  for (std::size_t k = 0; k < starts.size(); ++k) {
    auto ax = norm_axis(axes[k], in.rank);
    if (!ax) return ax.take_error();
    const auto a = static_cast<std::size_t>(ax.value());
    if (seen[a]) return op_error("repeated axis");
    seen[a] = true;
    const std::int64_t dim = in[ax.value()];
    if (steps[k] == 0) return op_error("zero step");
    // Steps beyond the axis select the same elements as a step of dim + 1.
    const std::int64_t step = std::clamp(steps[k], -(dim + 1), dim + 1);
    if (!s.time_axis.empty() && s.time_axis[0] == ax.value() && step != 1)
      return op_error("steps along the time axis (mixes frames)");
    // Negative bounds count from the end before clamping. On an axis of 5, a bound of -2 becomes
    // 3, and a very large end becomes 5 when the upper limit is dim.
    auto clampv = [dim](std::int64_t v, std::int64_t lo, std::int64_t hi) {
      if (v < 0) v += dim;
      return std::clamp(v, lo, hi);
    };
    std::int64_t b, e;
    // Going forward, a bound may equal dim, one past the last element. Going backward the valid
    // range shifts down by one, and -1 stands for the place before element 0, so that element 0
    // can still be included.
    if (step > 0) {
      b = clampv(starts[k], 0, dim);
      e = clampv(ends[k], 0, dim);
    } else {
      b = clampv(starts[k], -1, dim - 1);
      e = clampv(ends[k], -1, dim - 1);
      if (starts[k] < -dim) b = -1;
      if (ends[k] < -dim) e = -1;
    }
    // Both forms divide rounding up, so a partial last step still counts. Start 1, end 5 and step
    // 2 give (4 + 1) / 2 = 2 elements, 1 and 3. Start 4, end -1 (already clamped) and step -2 give
    // (5 + 1) / 2 = 3 elements: 4, 2 and 0.
    std::int64_t len = step > 0 ? (e - b + step - 1) / step : (b - e - step - 1) / (-step);
    // Bounds that run against the direction of the step give a negative length, which means an
    // empty axis.
    out[ax.value()] = std::max<std::int64_t>(len, 0);
    st[a] = b;
    sp[a] = step;
  }
  return std::unique_ptr<Op>(new SliceOp(out, in, st, sp));
}

// Picks slices of x along one axis by the integers in the second input, which may vary from run to
// run. axis_ is already normalised by make_gather.
class GatherOp final : public Op {
 public:
  explicit GatherOp(int axis) : axis_(axis) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    const Tensor& idx = *in[1];
    if (x.shape.rank + idx.shape.rank - 1 > MAX_RANK) return op_error("result has too many dimensions");
    // The index's dimensions take the place of the gathered axis. With x of 2x5x3, axis 1 and four
    // indices, the result is 2x4x3; a rank-0 index removes the axis altogether.
    Shape shape;
    for (int k = 0; k < axis_; ++k) shape.push(x.shape[k]);
    for (int k = 0; k < idx.shape.rank; ++k) shape.push(idx.shape[k]);
    for (int k = axis_ + 1; k < x.shape.rank; ++k) shape.push(x.shape[k]);
    const std::int64_t dim = x.shape[axis_];
    std::int64_t outer = 1, inner = 1;
    for (int k = 0; k < axis_; ++k) outer *= x.shape[k];
    for (int k = axis_ + 1; k < x.shape.rank; ++k) inner *= x.shape[k];
    const auto count = static_cast<std::int64_t>(idx.numel());
    // All indices are checked before the output is resized or written, so a bad one leaves the
    // output as it was and the copy loop needs no test of its own.
    for (std::int64_t j = 0; j < count; ++j) {
      const std::int64_t v = idx.int_at(static_cast<std::size_t>(j));
      if (v < -dim || v >= dim) return op_error("index " + std::to_string(v) + " out of range");
    }
    Tensor& o = *out[0];
    o.set(x.dtype, shape);
    for (std::int64_t b = 0; b < outer; ++b)
      for (std::int64_t j = 0; j < count; ++j) {
        std::int64_t v = idx.int_at(static_cast<std::size_t>(j));
        if (v < 0) v += dim;
        // Data is handled as outer blocks, each made of slices of inner contiguous elements. For x
        // of 2x5x3 with four indices, block b = 1 and index v = 2 read from (5 + 2) * 3 = 21, and
        // j = 0 writes to (4 + 0) * 3 = 12.
        const std::int64_t src = (b * dim + v) * inner, dst = (b * count + j) * inner;
        if (x.dtype == DType::F32) std::copy_n(x.fp() + src, inner, o.fp() + dst);
        else std::copy_n(x.ip() + src, inner, o.ip() + dst);
      }
    return Ok{};
  }

 private:
  int axis_;
};

class TransposeOp final : public Op {
 public:
  explicit TransposeOp(std::array<int, MAX_RANK> perm) : perm_(perm) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    const Strides ist = strides_of(x.shape);
    Shape shape;
    Strides sst{};
    // Output axis k takes both its size and its stride from input axis perm_[k], so the copy walks
    // the output in order while jumping through the input. A 2x3x4 input with perm {2, 0, 1} gives
    // 4x2x3 and source strides {1, 12, 4}.
    for (int k = 0; k < x.shape.rank; ++k) {
      const int p = perm_[static_cast<std::size_t>(k)];
      shape.push(x.shape[p]);
      sst[static_cast<std::size_t>(k)] = ist[static_cast<std::size_t>(p)];
    }
    out[0]->set(x.dtype, shape);
    copy_block(*out[0], 0, strides_of(shape), x, 0, sst, shape);
    return Ok{};
  }

 private:
  std::array<int, MAX_RANK> perm_;
};

// Builds the axis order from perm, or reverses all axes when perm is absent.
Result<std::unique_ptr<Op>> make_transpose(const OpSetup& s) {
  const int rank = s.in[0]->shape.rank;
  std::array<int, MAX_RANK> perm{};
  std::array<bool, MAX_RANK> seen{};
  const auto* p = s.node.attr_ints("perm");
  if (p && static_cast<int>(p->size()) != rank) return op_error("perm does not match the rank");
  for (int k = 0; k < rank; ++k) {
    std::int64_t v = p ? (*p)[static_cast<std::size_t>(k)] : rank - 1 - k;
    auto ax = norm_axis(v, rank);
    // With exactly rank entries, each in range and none repeated, every axis must appear once. The
    // failed lookup is tested first because ax has no value to index with in that case.
    if (!ax || seen[static_cast<std::size_t>(ax.value())]) return op_error("perm is not a permutation");
    seen[static_cast<std::size_t>(ax.value())] = true;
    perm[static_cast<std::size_t>(k)] = ax.value();
  }
  return std::unique_ptr<Op>(new TransposeOp(perm));
}

// Pads with a constant at the front and back of each axis; negative amounts crop instead. Only the
// front amounts are stored, since the back ones are implied by the output shape.
class PadOp final : public Op {
 public:
  PadOp(Shape out, std::array<std::int64_t, MAX_RANK> front, float fv, std::int64_t iv)
      : out_(out), front_(front), fv_(fv), iv_(iv) {}
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState*,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    Tensor& o = *out[0];
    o.set(x.dtype, out_);
    // What remains of a time padding once a delay line took it over pads nothing.
    if (x.shape == out_ && std::all_of(front_.begin(), front_.end(), [](std::int64_t f) { return f == 0; })) {
      if (x.dtype == DType::F32) std::copy(x.f.begin(), x.f.end(), o.f.begin());
      else std::copy(x.i.begin(), x.i.end(), o.i.begin());
      return Ok{};
    }
    // The whole output is filled first and the input is then laid over it, so no border region has
    // to be worked out separately.
    if (x.dtype == DType::F32) std::fill(o.f.begin(), o.f.end(), fv_);
    else std::fill(o.i.begin(), o.i.end(), iv_);
    // The copied region: input positions that land inside the output.
    Shape region;
    std::int64_t soff = 0, doff = 0;
    const Strides ist = strides_of(x.shape), ost = strides_of(out_);
    // Finds the overlap of input and output per axis. With 5 elements, a front pad of 1 and a back
    // pad of -2, the output has 4: inputs 0 to 2 are copied to positions 1 to 3. A front pad of -2
    // instead starts reading at element 2 and writing at position 0.
    for (int k = 0; k < out_.rank; ++k) {
      const auto u = static_cast<std::size_t>(k);
      const std::int64_t f = front_[u];
      const std::int64_t lo_in = std::max<std::int64_t>(0, -f);
      const std::int64_t hi_in = std::min(x.shape[k], out_[k] - f);
      region.push(std::max<std::int64_t>(0, hi_in - lo_in));
      soff += lo_in * ist[u];
      doff += (lo_in + f) * ost[u];
    }
    // When cropping leaves no input at all, the offsets may lie outside the data, so the copy is
    // skipped and the fill stands.
    if (region.numel() > 0) copy_block(o, doff, ost, x, soff, ist, region);
    return Ok{};
  }

 private:
  Shape out_;
  std::array<std::int64_t, MAX_RANK> front_;
  float fv_;
  std::int64_t iv_;
};

// Takes the amounts and the fill value from attributes or from constant inputs, and fixes the
// output shape at build time.
Result<std::unique_ptr<Op>> make_pad(const OpSetup& s) {
  const Node& n = s.node;
  const Tensor& x = *s.in[0];
  if (n.attr_s("mode", "constant") != "constant") return op_error("only constant padding is supported");
  std::vector<std::int64_t> pads;
  float value = n.attr_f("value", 0.0f);
  if (const auto* a = n.attr_ints("pads")) {
    pads = *a;
  } else {
    if (!s.constant(1)) return op_error("pad amounts must be constant");
    pads = ints_of(*s.in[1]);
    if (s.has(2)) {
      if (!s.constant(2) || s.in[2]->numel() != 1) return op_error("pad value must be a constant scalar");
      value = s.in[2]->dtype == DType::F32 ? s.in[2]->f[0] : static_cast<float>(s.in[2]->i[0]);
    }
    if (s.has(3)) return op_error("the axes input is not supported");
  }
  const int rank = x.shape.rank;
  // The list holds all front amounts followed by all back amounts. For a 2x3 input, [0, 1, 0, 2]
  // leaves axis 0 alone and pads axis 1 by 1 and 2, giving 2x6.
  if (static_cast<int>(pads.size()) != 2 * rank) return op_error("pads do not match the rank");
  Shape out = x.shape;
  std::array<std::int64_t, MAX_RANK> front{};
  // Bounding the amounts first keeps the sums below from overflowing.
  for (auto p : pads)
    if (p < -MAX_EXTENT || p > MAX_EXTENT) return op_error("pad amount out of range");
  for (int k = 0; k < rank; ++k) {
    const auto u = static_cast<std::size_t>(k);
    front[u] = pads[u];
    out[k] = x.shape[k] + pads[u] + pads[u + static_cast<std::size_t>(rank)];
    if (out[k] < 0) return op_error("pads remove more than the axis holds");
  }
  if (auto r = check_size(out); !r) return r.take_error();
  // The value is passed in both types because PadOp picks one by the input's type when it runs.
  return std::unique_ptr<Op>(new PadOp(out, front, value, static_cast<std::int64_t>(value)));
}

// Prepends the previous `frames` frames along the time axis: the streaming
// form of a zero (or constant) padding at the front of time.
struct DelayState final : OpState {
  // Has the input's shape with the delay's frame count along its axis. Between runs it holds the
  // newest frames seen so far, or the fill value where too few have arrived.
  Tensor history;
};

// The operator itself stays constant; all that changes between runs lives in the state from
// make_state, so separate states let one operator serve separate streams.
class DelayOp final : public Op {
 public:
  DelayOp(int axis, std::int64_t frames, float value, Shape in)
      : axis_(axis), frames_(frames), value_(value), in_(in) {}
  // Starting from the fill value makes the first run produce what a constant padding at the front
  // would.
  std::unique_ptr<OpState> make_state() const override {
    auto st = std::make_unique<DelayState>();
    Shape h = in_;
    h[axis_] = frames_;
    st->history.set(DType::F32, h);
    std::fill(st->history.f.begin(), st->history.f.end(), value_);
    return st;
  }
  Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState* state,
                   Scratch&) const override {
    const Tensor& x = *in[0];
    if (!(x.shape == in_) || x.dtype != DType::F32) return op_error("input shape changed");
    // The unchecked cast requires a state created by a DelayOp's make_state, with a history sized
    // for this same axis and frame count.
    Tensor& hist = static_cast<DelayState*>(state)->history;
    Shape shape = in_;
    shape[axis_] += frames_;
    Tensor& o = *out[0];
    o.set(DType::F32, shape);
    const Strides ost = strides_of(shape), hst = strides_of(hist.shape);
    const auto a = static_cast<std::size_t>(axis_);
    // The history must be written to the output before it is replaced. Its next content is read
    // from the output's tail, not from x, so runs shorter than the delay work too: with a delay of
    // 3 and 2 new frames, the output is h0 h1 h2 x0 x1 and the next history is h2 x0 x1.
    copy_block(o, 0, ost, hist, 0, hst, hist.shape);
    copy_block(o, frames_ * ost[a], ost, x, 0, strides_of(x.shape), x.shape);
    // Keep the newest frames for the next run.
    copy_block(hist, 0, hst, o, in_[axis_] * ost[a], ost, hist.shape);
    return Ok{};
  }

 private:
  int axis_;
  std::int64_t frames_;
  float value_;
  Shape in_;
};

Result<std::unique_ptr<Op>> make_constant(const OpSetup& s) {
  auto t = tensor_attr(s.node);
  if (!t) return t.take_error();
  return std::unique_ptr<Op>(new ConstantOp(std::move(t.value())));
}

// Without a value attribute the fill is a float zero. The output takes its type from the value, so
// an integer tensor here gives an integer result.
Result<std::unique_ptr<Op>> make_constant_of_shape(const OpSetup& s) {
  Tensor v;
  if (const Attr* a = s.node.attr("value"); a && a->kind == Attr::Kind::Tensor) {
    if (a->t.numel() != 1) return op_error("value must hold one element");
    v = a->t;
  } else {
    v.set(DType::F32, Shape{1});
    v.f[0] = 0.0f;
  }
  return std::unique_ptr<Op>(new ConstantOfShapeOp(std::move(v)));
}

Result<std::unique_ptr<Op>> make_shape(const OpSetup& s) {
  // The default end is MAX_RANK because the rank may be smaller; ShapeOp clamps it, so the default
  // covers all dimensions.
  return std::unique_ptr<Op>(new ShapeOp(s.node.attr_i("start", 0), s.node.attr_i("end", MAX_RANK)));
}

Result<std::unique_ptr<Op>> make_cast(const OpSetup& s) {
  // The default of 0 is in neither list below, so a missing attribute ends in the error at the
  // bottom.
  const std::int64_t to = s.node.attr_i("to", 0);
  // float, double and float16 compute in float32; every integer type in int64.
  if (to == 1 || to == 10 || to == 11) return std::unique_ptr<Op>(new CastOp(DType::F32));
  if (to == 2 || to == 3 || to == 4 || to == 5 || to == 6 || to == 7 || to == 12 || to == 13)
    return std::unique_ptr<Op>(new CastOp(DType::I64));
  return op_error("cast to element type " + std::to_string(to) + " is not supported");
}

Result<std::unique_ptr<Op>> make_concat(const OpSetup& s) {
  const Attr* a = s.node.attr("axis");
  if (!a) return op_error("missing axis");
  return std::unique_ptr<Op>(new ConcatOp(a->i));
}

Result<std::unique_ptr<Op>> make_gather(const OpSetup& s) {
  auto ax = norm_axis(s.node.attr_i("axis", 0), s.in[0]->shape.rank);
  if (!ax) return ax.take_error();
  // The comparison uses the normalised axis, so a negative axis that names time is caught as well.
  if (s.time_axis[0] == ax.value()) return op_error("gathers along the time axis (mixes frames)");
  return std::unique_ptr<Op>(new GatherOp(ax.value()));
}

Result<std::unique_ptr<Op>> make_delay(const OpSetup& s) {
  const Shape& in = s.in[0]->shape;
  auto ax = norm_axis(s.node.attr_i("axis", 0), in.rank);
  if (!ax) return ax.take_error();
  const std::int64_t frames = s.node.attr_i("frames", 0);
  // At least one frame is required so that the history is not empty, and the upper bound limits
  // the memory that each state allocates.
  if (frames < 1 || frames > MAX_EXTENT) return op_error("bad delay");
  return std::unique_ptr<Op>(new DelayOp(ax.value(), frames, s.node.attr_f("value", 0.0f), in));
}

}  // namespace

// Each row ties an operator name to its opset range, its allowed input and output counts, its
// builder and a short description. The builders other than make_constant read the first input
// without testing for it, so their minimum input count must stay at 1 or more. The array is static
// because the returned span only points into it.
std::span<const OpInfo> shape_ops() {
  static const OpInfo ops[] = {
      {"Constant", 7, ANY_LATER_OPSET, {0, 0}, {1, 1}, make_constant, "its tensor attribute"},
      {"ConstantOfShape",
       7,
       ANY_LATER_OPSET,
       {1, 1},
       {1, 1},
       make_constant_of_shape,
       "a shape filled with one value"},
      {"Shape",
       7,
       ANY_LATER_OPSET,
       {1, 1},
       {1, 1},
       make_shape,
       "the input's dimensions, with optional start and end"},
      {"Reshape", 7, ANY_LATER_OPSET, {2, 2}, {1, 1}, make_view, "the same data in another shape"},
      {"Squeeze", 7, ANY_LATER_OPSET, {1, 2}, {1, 1}, make_view, "drops axes of size 1"},
      {"Unsqueeze", 7, ANY_LATER_OPSET, {1, 2}, {1, 1}, make_view, "inserts axes of size 1"},
      {"Identity", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_view, "the input"},
      {"Flatten", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_view, "two-dimensional view around an axis"},
      {"Cast",
       7,
       ANY_LATER_OPSET,
       {1, 1},
       {1, 1},
       make_cast,
       "float types compute in float32, integer types in int64"},
      {"Concat", 7, ANY_LATER_OPSET, {1, ANY_COUNT}, {1, 1}, make_concat, "joins along an axis"},
      {"Split",
       7,
       ANY_LATER_OPSET,
       {1, 2},
       {1, ANY_COUNT},
       make_split,
       "parts along an axis, sizes as attribute or input"},
      {"Slice",
       7,
       ANY_LATER_OPSET,
       {1, 5},
       {1, 1},
       make_slice,
       "ranges per axis, as attributes (before set 10) or inputs"},
      {"Gather", 7, ANY_LATER_OPSET, {2, 2}, {1, 1}, make_gather, "indexes along an axis other than time"},
      {"Transpose", 7, ANY_LATER_OPSET, {1, 1}, {1, 1}, make_transpose, "permutes axes"},
      {"Pad", 7, ANY_LATER_OPSET, {1, 4}, {1, 1}, make_pad, "constant mode"},
      {DELAY_OP,
       1,
       ANY_LATER_OPSET,
       {1, 1},
       {1, 1},
       make_delay,
       "the engine's own: prepends the previous `frames` frames along `axis`"},
  };
  return ops;
}

}  // namespace krv::onnx
