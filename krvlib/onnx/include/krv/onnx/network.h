// Streaming ONNX inference: load a network once, then run it one frame at a
// time with its state carried between runs.
//
// Lifecycle
//   1. Network::load(bytes, options) parses, checks and analyses the graph,
//      folds everything that does not depend on the inputs, turns the time axis
//      into a one-frame pulse and prepacks the weights. It is slow (it runs the
//      graph a few times on short sequences) and allocates freely.
//   2. NetworkState::create(network) makes a runnable state: every buffer the
//      runs need, sized at creation, plus the carried state (delay lines of
//      past frames for time-padded convolutions, recurrent hidden states), all
//      zero (or the graph's own initial values) as if no frame had been seen.
//   3. NetworkState::run(inputs, outputs) consumes one frame and produces one
//      frame. It never allocates, never throws, never logs and never blocks.
//
// Ownership and threads
//   - A Network is immutable after load; hold it by shared_ptr and share it
//     freely between threads and states. Its weights are not copied per state.
//   - A NetworkState keeps the Network alive, belongs to one thread at a time
//     (it may be moved between threads) and is not safe for concurrent use.
//   - The byte buffer given to load is not retained.
//
// Streaming contract
//   Running frames 0..T-1 one at a time gives the frames that running the
//   whole sequence at once would give: output frame t depends only on input
//   frames up to t. The engine derives the time axis of every tensor from the
//   graph by evaluating it for two sequence lengths, and rejects at load any
//   graph that looks ahead in time, reduces over time or mixes frames in any
//   way other than a time-front padding feeding a convolution (which becomes a
//   delay line) and a forward recurrent layer (whose hidden state is carried).
//   Everything that does not depend on input data (weights, Shape/Gather/
//   Concat sub-graphs, pad amounts, initial states) is folded at load.
//
// Operators (default domain, operator sets 7 up to the newest that the ONNX
// library's checker knows, whose verdict every load takes; float32 data, int64
// for shapes and indices): those of the operator table (src/ops.h; each entry
// says its limits in one line, and `build/tests/krv-onnx-operators` prints
// them). Anything else is rejected at load with
// "node '<name>' (<op>): unsupported operator". Nodes that no selected output
// needs are dropped before anything but the checker reads them. Errors of any
// kind, out of memory included, come back as errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "krv/result.h"

namespace krv::onnx {

// One dimension of a declared input: a fixed size, or the time axis.
struct Dim {
  static constexpr std::int64_t TIME = -1;
  std::int64_t size = TIME;

  static Dim time() { return Dim{TIME}; }
  static Dim fixed(std::int64_t n) { return Dim{n}; }
  bool is_time() const { return size == TIME; }
};

// A graph input as the program declares it; replaces the graph's own
// declaration. Exactly one dimension may be the time axis ("S"); an input
// without one is taken to be the same for every frame. Element type is float32.
struct InputDecl {
  std::string name;
  std::vector<Dim> shape;
};

// Optional step appended after the first selected output, reducing over axis
// 0 (channels) and keeping it with size 1:
//   Max  -> ReduceMax named "reduce_mask_max"
//   Mean -> ReduceSum, then Mul by 1/channels named "reduce_mask_div_ch"
enum class OutputReduction : std::uint8_t { None = 0, Max = 1, Mean = 2 };

// How the weight matrices of recurrent, linear and Einsum layers are stored.
// Float32 is the reference; convolution weights always stay float32.
enum class WeightFormat {
  Float32,
  // IEEE half precision, widened to float32 for the arithmetic: half the
  // memory read per frame; about 1e-3 relative deviation per weight.
  Half,
  // 8-bit integers with one scale per output, multiplied as integers with the
  // activations rounded to 16 bits: a quarter of the memory read; about 1%
  // relative deviation per weight, which the network's outputs average down
  // (see the tests for the measured deviation).
  Int8,
};

struct LoadOptions {
  // Inputs in the order run() takes them. Every graph input without an
  // initializer must be declared.
  std::vector<InputDecl> inputs;
  // Outputs by name, in the order run() fills them; empty selects all graph
  // outputs in graph order.
  std::vector<std::string> outputs;
  OutputReduction reduction = OutputReduction::None;
  // Divisor of the Mean reduction (the number of channels); must be >= 1.
  std::size_t reduction_channels = 1;
  WeightFormat weight_format = WeightFormat::Float32;
};

// Shape of one frame of an input or output (the time axis, if any, is 1).
struct TensorInfo {
  std::string name;
  std::vector<std::int64_t> shape;
  int time_axis = -1;  // -1: the tensor has no time axis
  std::size_t size() const {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
  }
};

// Readies what loading needs from the ONNX library: its operator schemas,
// which it registers on first use (tens of milliseconds). Loading calls it
// itself; calling it earlier on a side thread, while the model is being read,
// takes that off the first load's path. Thread-safe; after the first call
// returns, every call returns at once.
void prepare();

class Network {
 public:
  // Errors name the node and operator at fault, e.g.
  // "node 'Conv_3' (Conv): pads the end of the time axis (looks ahead)".
  static Result<std::shared_ptr<const Network>> load(std::span<const std::byte> bytes,
                                                     const LoadOptions& options);

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;
  // Float parameters held after prepacking.
  std::size_t parameter_count() const;

  struct Impl;
  explicit Network(std::unique_ptr<Impl> impl);
  ~Network();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class NetworkState {
 public:
  static Result<NetworkState> create(std::shared_ptr<const Network> network);

  // One frame: inputs[i] holds inputs()[i].size() floats in row-major order of
  // the frame shape, outputs[i] receives outputs()[i].size() floats. A count or
  // size mismatch is an error and leaves the state untouched.
  Result<void> run(std::span<const std::span<const float>> inputs, std::span<const std::span<float>> outputs);

  const Network& network() const { return *network_; }

  NetworkState(NetworkState&&) noexcept;
  NetworkState& operator=(NetworkState&&) noexcept;
  ~NetworkState();

  struct Impl;

 private:
  NetworkState(std::shared_ptr<const Network> network, std::unique_ptr<Impl> impl);
  std::shared_ptr<const Network> network_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace krv::onnx
