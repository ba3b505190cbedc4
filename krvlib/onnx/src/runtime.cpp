// Runtime: the memory plan (buffers shared by values whose lifetimes do not
// overlap) and the per-frame execution of the plan's steps.
#include <algorithm>
#include <map>
#include <new>
#include <stdexcept>

#include "krv/onnx/network.h"
#include "op_util.h"
#include "plan.h"

namespace krv::onnx {

// Bound on the elements of all values one frame computes: a streaming network
// that needs more could not keep up with a hop, and a hostile one must not
// stall its caller (a graph padding the batch axis by 65280 ran for seconds).
constexpr std::int64_t MAX_FRAME_ELEMENTS = std::int64_t{1} << 22;

// Filled once by Network::load and only read afterwards, so several NetworkState objects can share
// one network. Each state adds its own buffers and operator states and points into the plan for
// constants.
struct Network::Impl {
  Plan plan;
  std::vector<TensorInfo> inputs, outputs;
  // Buffer of every value a step reads or writes (-1: folded or omitted).
  std::vector<int> buffer_of;
  int buffer_count = 0;
  std::size_t parameters = 0;
};

namespace {

// Greedy assignment by liveness: a buffer is free again after the last step
// that reads its value. Outputs stay alive to the end.
void plan_buffers(Network::Impl& impl) {
  const Plan& p = impl.plan;
  impl.buffer_of.assign(p.value_count, -1);
  // Holds the index of the last step reading each value, or -1 if no step does. Steps are visited
  // in ascending order, so a later reader overwrites an earlier one.
  std::vector<int> last_use(p.value_count, -1);
  const int end = static_cast<int>(p.steps.size());
  for (int s = 0; s < end; ++s)
    for (int id : p.steps[static_cast<std::size_t>(s)].inputs)
      if (id >= 0) last_use[static_cast<std::size_t>(id)] = s;
  // Must follow the loop above, so that an output which steps also read, or an input passed
  // straight through as an output, ends at `end`. That index is past every step, so release never
  // frees its buffer before run copies it out.
  for (int id : p.outputs) last_use[static_cast<std::size_t>(id)] = end;
  // Free buffers by element type and count: a buffer only ever holds values of
  // one size, so it is never resized (and refilled) between frames.
  std::map<std::pair<int, std::int64_t>, std::vector<int>> free_lists;
  // Indexed by buffer number and extended together with buffer_count, so a released buffer returns
  // to the list of the kind it was created for.
  std::vector<std::pair<int, std::int64_t>> kind_of;
  auto kind = [&](int id) {
    return std::make_pair(static_cast<int>(p.frame_type[static_cast<std::size_t>(id)]),
                          p.frame_shape[static_cast<std::size_t>(id)].numel());
  };
  auto take = [&](int id) {
    // Constants are read from the plan and get no buffer. A value that already has one keeps it,
    // so taking the same id twice is harmless.
    if (p.constant_of[static_cast<std::size_t>(id)] || impl.buffer_of[static_cast<std::size_t>(id)] >= 0)
      return;
    auto& list = free_lists[kind(id)];
    if (list.empty()) {
      impl.buffer_of[static_cast<std::size_t>(id)] = impl.buffer_count++;
      kind_of.push_back(kind(id));
    } else {
      impl.buffer_of[static_cast<std::size_t>(id)] = list.back();
      list.pop_back();
    }
  };
  // Inputs are all copied in before the first step runs, so they are placed while the free lists
  // are empty and no two distinct inputs share a buffer.
  for (int id : p.inputs) {
    take(id);
    if (last_use[static_cast<std::size_t>(id)] < 0) last_use[static_cast<std::size_t>(id)] = end;
  }
  for (int s = 0; s < end; ++s) {
    const Step& st = p.steps[static_cast<std::size_t>(s)];
    // Outputs are placed before this step's inputs are released, so a step never writes into a
    // buffer it is still reading. In a chain a, b, c, d of equal kind, a gets buffer 0 and b gets
    // 1; c then reuses 0 and d reuses 1.
    for (int id : st.outputs)
      if (id >= 0) take(id);
    auto release = [&](int id) {
      // A value read by a later step stays. An output nobody reads has last use -1, so it is freed
      // right after its own step, which still had somewhere to write it.
      if (id < 0 || last_use[static_cast<std::size_t>(id)] > s || p.constant_of[static_cast<std::size_t>(id)])
        return;
      const int b = impl.buffer_of[static_cast<std::size_t>(id)];
      if (b < 0) return;
      auto& list = free_lists[kind_of[static_cast<std::size_t>(b)]];
      // A step may read one value through two inputs and so release it twice. Listed twice, the
      // buffer could be handed to two values alive at the same time.
      if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
    };
    for (int id : st.inputs) release(id);
    for (int id : st.outputs) release(id);  // unused outputs
  }
}

}  // namespace

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Network::~Network() = default;
const std::vector<TensorInfo>& Network::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& Network::outputs() const { return impl_->outputs; }
std::size_t Network::parameter_count() const { return impl_->parameters; }

namespace {

Result<std::shared_ptr<const Network>> load_network(std::span<const std::byte> bytes,
                                                    const LoadOptions& options) {
  auto graph = parse_graph(bytes, options);
  if (!graph) return graph.take_error();
  if (auto r = append_reduction(graph.value(), options.reduction, options.reduction_channels); !r)
    return r.take_error();
  prune_dead_nodes(graph.value());
  std::vector<std::string> output_names = graph.value().output_names;
  auto infer = std::move(graph.value().onnx_shape_inference);
  auto plan = build_streaming_plan(std::move(graph.value()), options.weight_format);
  if (!plan) return plan.take_error();
  if (infer)
    if (auto r = infer(); !r) return r.take_error();
  std::int64_t frame_elements = 0;
  for (std::size_t id = 0; id < plan.value().value_count; ++id)
    if (!plan.value().constant_of[id]) frame_elements += plan.value().frame_shape[id].numel();
  if (frame_elements > MAX_FRAME_ELEMENTS) return Error("network computes too much per frame");
  auto impl = std::make_unique<Network::Impl>();
  impl->plan = std::move(plan.value());
  const Plan& p = impl->plan;
  for (std::size_t k = 0; k < p.inputs.size(); ++k) {
    const auto id = static_cast<std::size_t>(p.inputs[k]);
    const auto dims = p.frame_shape[id].dims();
    impl->inputs.push_back({options.inputs[k].name, {dims.begin(), dims.end()}, p.time_axis[id]});
  }
  for (std::size_t k = 0; k < p.outputs.size(); ++k) {
    const auto id = static_cast<std::size_t>(p.outputs[k]);
    const auto dims = p.frame_shape[id].dims();
    impl->outputs.push_back({output_names[k], {dims.begin(), dims.end()}, p.time_axis[id]});
  }
  for (const Step& s : p.steps) impl->parameters += s.op->parameter_count();
  plan_buffers(*impl);
  return std::shared_ptr<const Network>(std::make_shared<Network>(std::move(impl)));
}

}  // namespace

Result<std::shared_ptr<const Network>> Network::load(std::span<const std::byte> bytes,
                                                     const LoadOptions& options) {
  // The libraries underneath (protobuf, the ONNX checker) and the standard
  // containers report by throwing; a file from anywhere gets an error back.
  try {
    return load_network(bytes, options);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while loading the network");
  } catch (const std::exception& e) {
    return Error(std::string("cannot load the network: ") + e.what());
  }
}

// The step and input/output pointers refer to elements of `buffers` or to constants of the
// network. `buffers` must therefore not be resized after create. Moving a NetworkState moves only
// the pointer to this struct, so they stay valid.
struct NetworkState::Impl {
  std::vector<Tensor> buffers;
  std::vector<std::unique_ptr<OpState>> states;  // per step
  std::vector<std::vector<const Tensor*>> step_in;
  std::vector<std::vector<Tensor*>> step_out;
  std::vector<Tensor*> input_buf;
  std::vector<const Tensor*> output_src;
  Scratch scratch;

  void reset_states(const Plan& p) {
    states.clear();
    for (const Step& s : p.steps) states.push_back(s.op->make_state());
  }
};

NetworkState::NetworkState(std::shared_ptr<const Network> network, std::unique_ptr<Impl> impl)
    : network_(std::move(network)), impl_(std::move(impl)) {}
NetworkState::NetworkState(NetworkState&&) noexcept = default;
NetworkState& NetworkState::operator=(NetworkState&&) noexcept = default;
NetworkState::~NetworkState() = default;

Result<NetworkState> NetworkState::create(std::shared_ptr<const Network> network) {
  if (!network) return Error("no network");
  const Network::Impl& n = network->impl();
  const Plan& p = n.plan;
  auto impl = std::make_unique<Impl>();
  // Sized once, before ref hands out addresses of its elements.
  impl->buffers.resize(static_cast<std::size_t>(n.buffer_count));
  // Gives null for an omitted operand (negative id) and for a value without a buffer.
  auto ref = [&](int id) -> Tensor* {
    if (id < 0) return nullptr;
    const int b = n.buffer_of[static_cast<std::size_t>(id)];
    return b < 0 ? nullptr : &impl->buffers[static_cast<std::size_t>(b)];
  };
  for (const Step& s : p.steps) {
    std::vector<const Tensor*> in;
    for (int id : s.inputs) {
      const Tensor* c = id >= 0 ? p.constant_of[static_cast<std::size_t>(id)] : nullptr;
      in.push_back(c ? c : ref(id));
    }
    std::vector<Tensor*> out;
    for (int id : s.outputs) out.push_back(ref(id));
    impl->step_in.push_back(std::move(in));
    impl->step_out.push_back(std::move(out));
  }
  for (std::size_t k = 0; k < p.inputs.size(); ++k) {
    // Not checked for null: plan_buffers gives every graph input a buffer, even one that no step
    // reads.
    Tensor* t = ref(p.inputs[k]);
    t->set(DType::F32, p.frame_shape[static_cast<std::size_t>(p.inputs[k])]);
    impl->input_buf.push_back(t);
  }
  for (int id : p.outputs) {
    // An output that does not depend on input data was folded, so each run copies the same
    // constant.
    const Tensor* c = p.constant_of[static_cast<std::size_t>(id)];
    impl->output_src.push_back(c ? c : ref(id));
  }
  // One frame of zeros sizes every buffer and scratch area; the carried state
  // is then made fresh, so later runs never allocate.
  impl->reset_states(p);
  for (Tensor* t : impl->input_buf) std::fill(t->f.begin(), t->f.end(), 0.0f);
  for (std::size_t s = 0; s < p.steps.size(); ++s) {
    auto r = p.steps[s].op->run(impl->step_in[s], impl->step_out[s], impl->states[s].get(), impl->scratch);
    if (!r) return Error(p.steps[s].label + ": " + r.error().message());
  }
  impl->reset_states(p);
  return NetworkState(std::move(network), std::move(impl));
}

Result<void> NetworkState::run(std::span<const std::span<const float>> inputs,
                               std::span<const std::span<float>> outputs) {
  const Network::Impl& n = network_->impl();
  const Plan& p = n.plan;
  Impl& s = *impl_;
  // Counts and sizes are all checked before any buffer or state changes, so a call rejected here
  // leaves the stream where it was.
  if (inputs.size() != n.inputs.size())
    return Error("expected " + std::to_string(n.inputs.size()) + " inputs");
  if (outputs.size() != n.outputs.size())
    return Error("expected " + std::to_string(n.outputs.size()) + " outputs");
  for (std::size_t k = 0; k < inputs.size(); ++k)
    if (inputs[k].size() != n.inputs[k].size())
      return Error("input '" + n.inputs[k].name + "' needs " + std::to_string(n.inputs[k].size()) +
                   " values");
  for (std::size_t k = 0; k < outputs.size(); ++k)
    if (outputs[k].size() != n.outputs[k].size())
      return Error("output '" + n.outputs[k].name + "' needs " + std::to_string(n.outputs[k].size()) +
                   " values");
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    Tensor* t = s.input_buf[k];
    // The buffer may have held another value in the previous frame.
    t->set(DType::F32, p.frame_shape[static_cast<std::size_t>(p.inputs[k])]);
    std::copy(inputs[k].begin(), inputs[k].end(), t->f.begin());
  }
  // The steps must run in plan order, since buffer sharing was worked out for that order. If one
  // fails, the states of earlier steps may already have moved on by a frame.
  for (std::size_t k = 0; k < p.steps.size(); ++k) {
    auto r = p.steps[k].op->run(s.step_in[k], s.step_out[k], s.states[k].get(), s.scratch);
    if (!r) return Error(p.steps[k].label + ": " + r.error().message());
  }
  for (std::size_t k = 0; k < outputs.size(); ++k)
    std::copy_n(s.output_src[k]->f.begin(), outputs[k].size(), outputs[k].begin());
  return Ok{};
}

}  // namespace krv::onnx
