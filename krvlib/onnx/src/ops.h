// Operators: built once per node from its attributes and constant inputs
// (weights are prepacked then), run many times on tensors. An operator object
// is immutable; anything a run must carry to the next (delay lines, hidden
// states) lives in an OpState owned by the runnable state.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "krv/result.h"
#include "node.h"
#include "tensor.h"
#include "weights.h"

namespace krv::onnx {

struct OpState {
  virtual ~OpState() = default;
};

// Scratch memory shared by the operators of one runnable state; grows on the
// first frame only and never shrinks (so it is never refilled either).
struct Scratch {
  std::vector<float> a, b, c;

  static float* at_least(std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

class Op {
 public:
  virtual ~Op() = default;
  // Errors carry no node name; the caller adds it.
  virtual Result<void> run(std::span<const Tensor* const> in, std::span<Tensor* const> out, OpState* state,
                           Scratch& scratch) const = 0;
  virtual std::unique_ptr<OpState> make_state() const { return nullptr; }
  virtual std::size_t parameter_count() const { return 0; }
  // Multiply-adds of one run on these inputs, for the loader's budget (see
  // MAX_LOAD_WORK); 0 where a run is a few passes over its tensors, whose
  // sizes are bounded already.
  virtual double work(std::span<const Tensor* const>) const { return 0.0; }
};

struct OpSetup {
  const Node& node;
  std::int64_t opset;
  // Per input: its value on this evaluation (null for an omitted optional
  // input), and whether it is a constant (weights, folded shapes). Operators
  // may specialise to the input shapes: they do not change between frames.
  std::vector<const Tensor*> in;
  std::vector<bool> is_const;
  // Per input: its time axis, or -1.
  std::vector<int> time_axis;
  // True when building the one-frame form: recurrent layers whose sequence
  // axis is time carry their state from run to run.
  bool streaming = false;
  // How constant matrix operands are stored.
  WeightFormat weight_format = WeightFormat::Float32;
  // Packings already made for earlier builds of this node; may be null.
  PackCache* packs = nullptr;

  bool has(std::size_t k) const { return k < in.size() && in[k] != nullptr; }
  bool constant(std::size_t k) const { return has(k) && is_const[k]; }
  // Constant input `k` packed by `make` (a Weights), reused across builds.
  template <typename Make>
  Weights packed(std::size_t k, int tag, Make make) const {
    return packs ? packs->get(in[k], tag, weight_format, make) : make();
  }
};

// Name of the engine's own delay-line operator (attributes: axis, frames,
// value); it prepends the previous `frames` frames of its input along `axis`.
inline constexpr const char* DELAY_OP = "krv.DelayLine";

using OpFactory = Result<std::unique_ptr<Op>> (*)(const OpSetup& setup);

// No known later operator set changes what the implementation reads.
inline constexpr std::int64_t ANY_LATER_OPSET = std::numeric_limits<std::int64_t>::max();

// How many inputs or outputs a node of an operator may have; the first `min`
// must be present (not omitted with an empty name).
struct Arity {
  std::size_t min;
  std::size_t max;
};
inline constexpr std::size_t ANY_COUNT = std::numeric_limits<std::size_t>::max();

// One supported operator: the operator table is the only list of them. The
// loader refuses a node whose operator is not in it, or whose counts of inputs
// and outputs it does not allow, before the factory reads any of them;
// training's export test reads it through `krv-onnx-operators`.
struct OpInfo {
  std::string_view name;
  std::int64_t since;  // the operator sets whose form the factory reads
  std::int64_t until;
  Arity inputs;
  Arity outputs;
  OpFactory make;
  std::string_view doc;  // one line: what it computes and its limits
};

// Each family's part of the table, defined beside its operators.
std::span<const OpInfo> math_ops();
std::span<const OpInfo> shape_ops();
std::span<const OpInfo> nn_ops();

// The whole table: the families' parts, in that order.
std::span<const OpInfo> operator_table();
const OpInfo* find_op(std::string_view name);

Result<std::unique_ptr<Op>> make_op(const OpSetup& setup);

}  // namespace krv::onnx
