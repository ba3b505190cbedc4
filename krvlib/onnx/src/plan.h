// The one-frame execution plan that streaming analysis produces and the
// runtime executes: steps over value ids, the constants they read and the
// frame shapes of every value.
#pragma once

#include <memory>
#include <vector>

#include "graph.h"
#include "ops.h"

namespace krv::onnx {

struct Step {
  std::unique_ptr<Op> op;
  std::string label;
  std::vector<int> inputs;   // value ids, -1 for omitted
  std::vector<int> outputs;  // value ids, -1 for omitted
};

struct Plan {
  std::vector<Step> steps;
  // Folded values: anything that does not depend on input data.
  std::vector<std::unique_ptr<Tensor>> constants;
  std::vector<const Tensor*> constant_of;  // per value id, null unless folded
  std::vector<Shape> frame_shape;          // per value id, for one frame
  std::vector<DType> frame_type;           // per value id
  std::vector<int> time_axis;              // per value id, -1 without
  std::vector<int> inputs, outputs;        // value ids, in run() order
  std::size_t value_count = 0;
};

// Analyses the graph's use of time and builds the streaming plan. Errors name
// the node and operator at fault.
Result<Plan> build_streaming_plan(Graph g, WeightFormat weight_format);

}  // namespace krv::onnx
