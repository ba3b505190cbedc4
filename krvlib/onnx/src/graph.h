// The engine's own graph form: what loading produces from the ONNX protobuf
// and what streaming analysis and planning work on.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "krv/onnx/network.h"
#include "krv/result.h"
#include "node.h"
#include "tensor.h"

namespace krv::onnx {

struct Graph {
  std::vector<std::string> value_names;
  std::vector<Node> nodes;                // topological order
  std::map<int, Tensor> initializers;     // value id -> constant
  std::vector<int> inputs;                // declared inputs, in run() order
  std::vector<InputDecl> input_decls;     // same order
  std::vector<int> outputs;               // selected outputs, in run() order
  std::vector<std::string> output_names;  // as the caller knows them
  std::int64_t opset = 0;
  // The ONNX library's own shape inference over the declared model. Run it
  // only after the engine's analysis accepted the graph: the library trusts
  // attribute and weight ranks it has not checked, and a hostile model can
  // crash it.
  std::function<Result<void>()> onnx_shape_inference;

  int add_value(const std::string& name) {
    value_names.push_back(name);
    return static_cast<int>(value_names.size()) - 1;
  }
};

// Parses, checks and infers with the ONNX library, then converts to Graph with
// the program's input declarations and output selection applied.
Result<Graph> parse_graph(std::span<const std::byte> bytes, const LoadOptions& options);

// Appends the output reduction step after the first output.
Result<void> append_reduction(Graph& g, OutputReduction kind, std::size_t channels);

// Keeps only the nodes the selected outputs need.
void prune_dead_nodes(Graph& g);

}  // namespace krv::onnx
