/*
 * Joins the operator families into one table on first use and builds a node's operator from it; an
 * unknown name comes back as an error, not as a null operator.
 */
#include "ops.h"

#include <algorithm>

#include "op_util.h"

namespace krv::onnx {

std::span<const OpInfo> operator_table() {
  static const std::vector<OpInfo> table = [] {
    std::vector<OpInfo> all;
    for (auto part : {math_ops(), shape_ops(), nn_ops()}) all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return table;
}

const OpInfo* find_op(std::string_view name) {
  const auto table = operator_table();
  const auto it = std::ranges::find(table, name, &OpInfo::name);
  // The pointer stays good after return, since the static table never changes once built.
  return it == table.end() ? nullptr : &*it;
}

Result<std::unique_ptr<Op>> make_op(const OpSetup& s) {
  const OpInfo* info = find_op(s.node.op);
  if (info == nullptr) return op_error("unsupported operator");
  // Every operator but the constants reads its first input.
  if (s.node.op != "Constant" && !s.has(0)) return op_error("missing first input");
  return info->make(s);
}

}  // namespace krv::onnx
