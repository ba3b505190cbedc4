#include "ops.h"

#include <set>

#include "op_util.h"

namespace krv::onnx {

std::string Shape::str() const {
  std::string s = "[";
  for (int k = 0; k < rank; ++k) s += (k ? ", " : "") + std::to_string(d[static_cast<std::size_t>(k)]);
  return s + "]";
}

bool is_supported_op(const std::string& op) {
  static const std::set<std::string> ops = {
      "Add", "Sub", "Mul", "Div", "Relu", "Sigmoid", "Tanh", "Neg", "Sqrt", "Exp", "MatMul",
      "Einsum", "ReduceMax", "ReduceSum", "ReduceMean", "Conv", "ConvTranspose", "GRU",
      "Constant", "ConstantOfShape", "Shape", "Reshape", "Squeeze", "Unsqueeze", "Identity",
      "Flatten", "Cast", "Concat", "Split", "Slice", "Gather", "Transpose", "Pad", DELAY_OP};
  return ops.count(op) != 0;
}

Result<std::unique_ptr<Op>> make_op(const OpSetup& s) {
  if (!is_supported_op(s.node.op)) return op_error("unsupported operator");
  // Every operator but the constants reads its first input.
  if (s.node.op != "Constant" && !s.has(0)) return op_error("missing first input");
  for (auto* make : {make_math_op, make_shape_op, make_nn_op}) {
    auto r = make(s);
    if (!r) return r;
    if (r.value()) return r;
  }
  return op_error("unsupported operator");
}

}  // namespace krv::onnx
