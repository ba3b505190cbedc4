// Streaming analysis. The graph is evaluated side by side for two sequence
// lengths; comparing the shapes of every value shows where its time axis is
// (the one axis that grows with the sequence) and whether a node shifts,
// shortens, pads or reduces time. Only two forms of memory across frames are
// accepted: a padding at the front of the time axis feeding a convolution
// (it becomes a delay line of past frames) and a forward recurrent layer over
// time (its hidden state is carried). The graph is then rewritten in that form,
// evaluated for one frame, and everything not depending on input data folded.
#include <memory>

#include "op_util.h"
#include "plan.h"

namespace krv::onnx {
namespace {

// Sequence lengths of the two analysis runs: short, different, and neither 1,
// so that no time axis is mistaken for a broadcast axis.
constexpr std::int64_t T_SHORT = 3;
constexpr std::int64_t T_LONG = 5;

struct ValueFacts {
  bool data = false;   // depends on input data
  bool timed = false;  // depends on a timed input (its data or its length)
  int time_axis = -1;
  std::int64_t offset = 0;  // time size minus sequence length (front padding)
};

Error node_error(const Node& n, const std::string& what) { return Error(n.label() + ": " + what); }

Tensor input_tensor(const InputDecl& d, std::int64_t t) {
  Shape s;
  for (const Dim& dim : d.shape) s.push(dim.is_time() ? t : dim.size);
  Tensor x;
  x.set(DType::F32, s);
  // Distinct non-zero values keep the evaluation away from degenerate paths.
  for (std::size_t k = 0; k < x.numel(); ++k) x.f[k] = 0.01f * static_cast<float>(k % 17) - 0.05f;
  return x;
}

// The values of one evaluation: initializers are borrowed from the graph (they
// hold the weights and never change), everything computed is owned here.
class Values {
 public:
  explicit Values(std::size_t n) : at_(n, nullptr), owned_(n) {}
  const Tensor* operator[](std::size_t id) const { return at_[id]; }
  void borrow(std::size_t id, const Tensor& t) {
    owned_[id].reset();
    at_[id] = &t;
  }
  void own(std::size_t id, Tensor t) {
    owned_[id] = std::make_unique<Tensor>(std::move(t));
    at_[id] = owned_[id].get();
  }
  // Hands an owned value over; a borrowed one is copied.
  Tensor take(std::size_t id) {
    // Two statements: a conditional expression would meet its arms at a const
    // Tensor, and the owned one would not plainly be moved.
    if (owned_[id]) return std::move(*owned_[id]);
    return *at_[id];
  }

 private:
  std::vector<const Tensor*> at_;
  std::vector<std::unique_ptr<Tensor>> owned_;
};

// What every build of an operator during one load shares.
struct BuildContext {
  std::int64_t opset = 0;
  WeightFormat weight_format = WeightFormat::Float32;
  PackCache packs;
  Scratch scratch;
  double work = 0.0;  // multiply-adds spent evaluating operators so far
};

// Evaluates one node: builds its operator (with the inputs' time axes) and
// runs it once with a fresh state.
Result<std::unique_ptr<Op>> eval_node(const Node& n, BuildContext& ctx, const Values& vals,
                                      const std::vector<ValueFacts>& facts, bool streaming,
                                      std::vector<Tensor>& outs) {
  OpSetup setup{n, ctx.opset, {}, {}, {}, streaming, ctx.weight_format, &ctx.packs};
  Scratch& scratch = ctx.scratch;
  for (int id : n.inputs) {
    const Tensor* t = id >= 0 ? vals[static_cast<std::size_t>(id)] : nullptr;
    setup.in.push_back(t);
    setup.is_const.push_back(id >= 0 && !facts[static_cast<std::size_t>(id)].data);
    setup.time_axis.push_back(id >= 0 && facts[static_cast<std::size_t>(id)].data
                                  ? facts[static_cast<std::size_t>(id)].time_axis
                                  : -1);
  }
  auto op = make_op(setup);
  if (!op) return node_error(n, op.error().message());
  ctx.work += op.value()->work(setup.in);
  if (!(ctx.work <= MAX_LOAD_WORK))
    return node_error(n, "the graph needs more than " +
                             std::to_string(static_cast<long long>(MAX_LOAD_WORK / 1e6)) +
                             " million multiply-adds to load");
  outs.assign(n.outputs.size(), Tensor{});
  std::vector<Tensor*> out_ptrs;
  for (std::size_t k = 0; k < n.outputs.size(); ++k)
    out_ptrs.push_back(n.outputs[k] >= 0 ? &outs[k] : nullptr);
  auto state = op.value()->make_state();
  auto r = op.value()->run(setup.in, out_ptrs, state.get(), scratch);
  if (!r) return node_error(n, r.error().message());
  for (std::size_t k = 0; k < n.outputs.size(); ++k)
    if (n.outputs[k] >= 0)
      if (auto c = check_size(outs[k].shape); !c) return node_error(n, c.error().message());
  return std::move(op.value());
}

// Time-front padding found in the analysis, to become a delay line.
struct Delay {
  std::int64_t frames = 0;
  float value = 0.0f;
  std::vector<std::int64_t> pads;  // the node's pads without the time front
};

// Shape reads only the input's shape, which is fixed per frame: its result folds.
bool passes_data(const Node& n) { return n.op != "Shape"; }

bool is_pad_like(const Node& n) { return n.op == "Pad"; }

std::vector<std::int64_t> pads_of(const Node& n, const Values& vals) {
  if (const auto* a = n.attr_ints("pads")) return *a;
  if (n.op == "Pad" && n.inputs.size() > 1 && n.inputs[1] >= 0 && vals[static_cast<std::size_t>(n.inputs[1])])
    return ints_of(*vals[static_cast<std::size_t>(n.inputs[1])]);
  return {};
}

// Runs the analysis; returns per-node delays and per-value facts.
Result<void> analyse(const Graph& g, BuildContext& ctx, std::vector<ValueFacts>& facts,
                     std::vector<Delay>& delays) {
  const std::size_t nv = g.value_names.size();
  Values vals[2] = {Values(nv), Values(nv)};
  const std::int64_t lengths[2] = {T_SHORT, T_LONG};
  facts.assign(nv, ValueFacts{});
  delays.assign(g.nodes.size(), Delay{});
  for (const auto& [id, t] : g.initializers)
    for (Values& v : vals) v.borrow(static_cast<std::size_t>(id), t);
  for (std::size_t k = 0; k < g.inputs.size(); ++k) {
    const auto id = static_cast<std::size_t>(g.inputs[k]);
    const InputDecl& d = g.input_decls[k];
    for (int e = 0; e < 2; ++e) vals[e].own(id, input_tensor(d, lengths[e]));
    facts[id].data = true;
    for (std::size_t a = 0; a < d.shape.size(); ++a)
      if (d.shape[a].is_time()) {
        facts[id].timed = true;
        facts[id].time_axis = static_cast<int>(a);
      }
  }
  // Outputs nobody reads (a recurrent layer's final state) are not checked.
  std::vector<bool> used(nv, false);
  for (const Node& n : g.nodes)
    for (int id : n.inputs)
      if (id >= 0) used[static_cast<std::size_t>(id)] = true;
  for (int id : g.outputs) used[static_cast<std::size_t>(id)] = true;
  for (std::size_t ni = 0; ni < g.nodes.size(); ++ni) {
    const Node& n = g.nodes[ni];
    ValueFacts f;
    std::int64_t in_offset = 0;
    int in_axis = -1;
    for (int id : n.inputs) {
      if (id < 0) continue;
      const ValueFacts& fi = facts[static_cast<std::size_t>(id)];
      f.data = f.data || (fi.data && passes_data(n));
      f.timed = f.timed || fi.timed;
      if (fi.data && fi.timed) {
        in_offset = std::max(in_offset, fi.offset);
        if (in_axis < 0) in_axis = fi.time_axis;
      }
    }
    std::vector<Tensor> outs[2];
    for (int e = 0; e < 2; ++e) {
      auto op = eval_node(n, ctx, vals[e], facts, false, outs[e]);
      if (!op) return op.take_error();
    }
    // Which operators may see or make a padded time axis.
    std::int64_t own_front = 0;
    if (f.data && f.timed && in_axis >= 0 && (is_pad_like(n) || n.op == "Conv")) {
      auto pads = pads_of(n, vals[0]);
      if (pads != pads_of(n, vals[1])) return node_error(n, "pad amounts depend on the sequence length");
      const int rank = vals[0][static_cast<std::size_t>(n.inputs[0])]->shape.rank;
      const int axis = facts[static_cast<std::size_t>(n.inputs[0])].time_axis;
      if (is_pad_like(n)) {
        if (static_cast<int>(pads.size()) == 2 * rank) {
          own_front = pads[static_cast<std::size_t>(axis)];
          const std::int64_t back = pads[static_cast<std::size_t>(axis) + static_cast<std::size_t>(rank)];
          if (back > 0) return node_error(n, "pads the end of the time axis (looks ahead)");
          if (back < 0 || own_front < 0) return node_error(n, "crops the time axis");
        }
        float value = n.attr_f("value", 0.0f);
        if (n.inputs.size() > 2 && n.inputs[2] >= 0)
          value = vals[0][static_cast<std::size_t>(n.inputs[2])]->f.empty()
                      ? 0.0f
                      : vals[0][static_cast<std::size_t>(n.inputs[2])]->f[0];
        if (own_front > 0) pads[static_cast<std::size_t>(axis)] = 0;
        delays[ni] = Delay{own_front, value, pads};
      } else if (axis >= 2) {
        const int sp = rank - 2;
        if (static_cast<int>(pads.size()) == 2 * sp) own_front = pads[static_cast<std::size_t>(axis - 2)];
        if (n.attr_s("auto_pad", "NOTSET") == "VALID") own_front = 0;
        if (own_front > 0) pads[static_cast<std::size_t>(axis - 2)] = 0;
        delays[ni] = Delay{own_front, 0.0f, pads};
      }
      if (in_offset > 0 && (is_pad_like(n) || own_front > 0))
        return node_error(n, "pads a time axis that is already padded");
    }
    for (std::size_t k = 0; k < n.outputs.size(); ++k) {
      const int id = n.outputs[k];
      if (id < 0) continue;
      const Tensor& a = outs[0][k];
      const Tensor& b = outs[1][k];
      ValueFacts of = f;
      of.time_axis = -1;
      of.offset = 0;
      if (!f.data) {
        // A per-frame constant may grow with the sequence (zeros shaped like
        // the input); values that change with its length may not.
        if (f.timed && a.dtype == DType::F32 && a.shape == b.shape && !a.same_contents(b))
          return node_error(n, "computes values from the sequence length");
      } else if (f.timed && used[static_cast<std::size_t>(id)]) {
        int axis = -1, differing = 0;
        if (a.shape.rank != b.shape.rank) return node_error(n, "output rank depends on the sequence length");
        for (int d = 0; d < a.shape.rank; ++d)
          if (a.shape[d] != b.shape[d]) {
            ++differing;
            axis = d;
          }
        if (differing == 0) return node_error(n, "reduces over the time axis");
        if (differing > 1 || b.shape[axis] - a.shape[axis] != T_LONG - T_SHORT)
          return node_error(n, "mixes the time axis with other axes");
        of.time_axis = axis;
        of.offset = a.shape[axis] - T_SHORT;
        const bool pads = is_pad_like(n);
        const bool conv = n.op == "Conv";
        if (in_offset > 0 && !conv && !pads)
          return node_error(n, "reads a time-padded tensor; only a convolution may");
        if (of.offset < 0) return node_error(n, "shortens the time axis (looks ahead)");
        if (of.offset > 0 && !pads)
          return node_error(
              n, conv ? "time padding exceeds the kernel (delays the output)" : "lengthens the time axis");
      }
      facts[static_cast<std::size_t>(id)] = of;
      vals[0].own(static_cast<std::size_t>(id), std::move(outs[0][k]));
      vals[1].own(static_cast<std::size_t>(id), std::move(outs[1][k]));
    }
  }
  for (int id : g.outputs) {
    const ValueFacts& f = facts[static_cast<std::size_t>(id)];
    if (f.offset != 0)
      return Error("output '" + g.value_names[static_cast<std::size_t>(id)] + "' is time-padded");
  }
  return Ok{};
}

Attr ints_attr(std::vector<std::int64_t> v) {
  Attr a;
  a.kind = Attr::Kind::Ints;
  a.ints = std::move(v);
  return a;
}

// Inserts the delay lines in front of the padding nodes and removes the time
// padding they replace.
void rewrite_delays(Graph& g, std::vector<ValueFacts>& facts, const std::vector<Delay>& delays) {
  std::vector<Node> nodes;
  for (std::size_t ni = 0; ni < g.nodes.size(); ++ni) {
    Node n = std::move(g.nodes[ni]);
    const Delay& d = delays[ni];
    if (d.frames > 0) {
      const int src = n.inputs[0];
      const ValueFacts& f = facts[static_cast<std::size_t>(src)];
      Node delay;
      delay.op = DELAY_OP;
      delay.name = n.name + "/delay";
      delay.inputs = {src};
      delay.outputs = {g.add_value(delay.name)};
      Attr ax, fr, val;
      ax.kind = fr.kind = Attr::Kind::Int;
      val.kind = Attr::Kind::Float;
      ax.i = f.time_axis;
      fr.i = d.frames;
      val.f = d.value;
      delay.attrs = {{"axis", ax}, {"frames", fr}, {"value", val}};
      ValueFacts df = f;
      df.offset = d.frames;
      facts.push_back(df);
      n.inputs[0] = delay.outputs[0];
      const std::vector<std::int64_t>& pads = d.pads;
      if (n.attr_ints("pads")) {
        n.attrs["pads"] = ints_attr(pads);
      } else {
        Tensor t;
        t.set(DType::I64, Shape{static_cast<std::int64_t>(pads.size())});
        t.i = pads;
        const int id = g.add_value(n.name + "/pads");
        g.initializers[id] = t;
        facts.push_back(ValueFacts{});
        n.inputs[1] = id;
      }
      nodes.push_back(std::move(delay));
    }
    nodes.push_back(std::move(n));
  }
  g.nodes = std::move(nodes);
}

}  // namespace

Result<Plan> build_streaming_plan(Graph g, WeightFormat weight_format) {
  BuildContext ctx;
  ctx.opset = g.opset;
  ctx.weight_format = weight_format;
  for (const auto& [id, t] : g.initializers) ctx.packs.add_source(&t);
  std::vector<ValueFacts> facts;
  std::vector<Delay> delays;
  if (auto r = analyse(g, ctx, facts, delays); !r) return r.take_error();

  rewrite_delays(g, facts, delays);

  // Pass 2: the rewritten graph for one frame; fold or plan every node.
  Plan plan;
  const std::size_t nv = g.value_names.size();
  plan.value_count = nv;
  plan.constant_of.assign(nv, nullptr);
  plan.frame_shape.assign(nv, Shape{});
  plan.frame_type.assign(nv, DType::F32);
  plan.time_axis.assign(nv, -1);
  Values vals(nv);
  auto keep_constant = [&](int id, Tensor t) {
    plan.constants.push_back(std::make_unique<Tensor>(std::move(t)));
    plan.constant_of[static_cast<std::size_t>(id)] = plan.constants.back().get();
  };
  for (const auto& [id, t] : g.initializers) vals.borrow(static_cast<std::size_t>(id), t);
  for (std::size_t k = 0; k < g.inputs.size(); ++k)
    vals.own(static_cast<std::size_t>(g.inputs[k]), input_tensor(g.input_decls[k], 1));
  for (Node& n : g.nodes) {
    bool data = false;
    for (int id : n.inputs)
      data = data || (id >= 0 && facts[static_cast<std::size_t>(id)].data && passes_data(n));
    std::vector<Tensor> outs;
    auto op = eval_node(n, ctx, vals, facts, true, outs);
    if (!op) return op.take_error();
    for (std::size_t k = 0; k < n.outputs.size(); ++k) {
      const int id = n.outputs[k];
      if (id < 0) continue;
      const auto u = static_cast<std::size_t>(id);
      plan.frame_shape[u] = outs[k].shape;
      plan.frame_type[u] = outs[k].dtype;
      plan.time_axis[u] = facts[u].time_axis;
      if (data && facts[u].timed && facts[u].time_axis >= 0 &&
          outs[k].shape[facts[u].time_axis] != 1 + facts[u].offset)
        return node_error(n, "does not keep one frame per run along the time axis");
      vals.own(u, std::move(outs[k]));
    }
    if (data) {
      Step st;
      st.op = std::move(op.value());
      st.label = n.label();
      st.inputs = n.inputs;
      st.outputs = n.outputs;
      plan.steps.push_back(std::move(st));
    }
  }
  // Fold every non-data value that a step or an output reads.
  std::vector<bool> read(nv, false);
  for (const Step& s : plan.steps)
    for (int id : s.inputs)
      if (id >= 0) read[static_cast<std::size_t>(id)] = true;
  for (int id : g.outputs) read[static_cast<std::size_t>(id)] = true;
  for (std::size_t id = 0; id < nv; ++id) {
    if (!read[id] || facts[id].data) continue;
    if (!vals[id]) return Error("value '" + g.value_names[id] + "' is never computed");
    plan.frame_shape[id] = vals[id]->shape;
    plan.frame_type[id] = vals[id]->dtype;
    // Weights move out of the graph rather than being copied.
    const auto init = g.initializers.find(static_cast<int>(id));
    keep_constant(static_cast<int>(id),
                  init != g.initializers.end() ? std::move(init->second) : vals.take(id));
  }
  for (std::size_t k = 0; k < g.inputs.size(); ++k) {
    const auto id = static_cast<std::size_t>(g.inputs[k]);
    plan.frame_shape[id] = vals[id]->shape;
    plan.time_axis[id] = facts[id].time_axis;
  }
  plan.inputs = g.inputs;
  plan.outputs = g.outputs;
  for (int id : plan.outputs)
    if (plan.frame_type[static_cast<std::size_t>(id)] != DType::F32)
      return Error("output '" + g.value_names[static_cast<std::size_t>(id)] + "' is not a float tensor");
  return plan;
}

}  // namespace krv::onnx
