/*
 * Joins the three families' operator lists into one table, finds entries by name and builds
 * operators from them. make_op looks up the node's operator, checks its input and output counts
 * against the entry, and calls the factory last, since factories rely on that check. The table is
 * filled on first use and not changed afterwards, so the pointers find_op returns stay valid.
 */
#include "ops.h"

#include <algorithm>
#include <string>
#include <vector>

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
  return it == table.end() ? nullptr : &*it;
}

namespace {

// The factories and operators index the inputs and outputs they need without
// looking: a node from a file must bring them.
Result<void> check_arity(const std::string& what, const std::vector<int>& ids, Arity arity) {
  std::string range = std::to_string(arity.min);
  if (arity.max == ANY_COUNT) range += " or more";
  else if (arity.max != arity.min) range += " to " + std::to_string(arity.max);
  if (ids.size() < arity.min || ids.size() > arity.max)
    return op_error("takes " + range + " " + what + (range == "1" ? "" : "s") + ", not " +
                    std::to_string(ids.size()));
  // Ids past the minimum may still be -1, an optional one left out, so a factory has to test for
  // those itself.
  for (std::size_t k = 0; k < arity.min; ++k)
    if (ids[k] < 0) return op_error(what + " " + std::to_string(k) + " is missing");
  return Ok{};
}

}  // namespace

Result<std::unique_ptr<Op>> make_op(const OpSetup& s) {
  const OpInfo* info = find_op(s.node.op);
  if (info == nullptr) return op_error("unsupported operator");
  if (auto r = check_arity("input", s.node.inputs, info->inputs); !r) return r.take_error();
  if (auto r = check_arity("output", s.node.outputs, info->outputs); !r) return r.take_error();
  return info->make(s);
}

}  // namespace krv::onnx
