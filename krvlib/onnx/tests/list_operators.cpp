// Prints the engine's operator table, one operator a line:
// name, first and last operator set ("-": any later), and its line of doc,
// separated by tabs. Training's export test reads it.
#include <iostream>

#include "ops.h"

int main() {
  for (const auto& op : krv::onnx::operator_table()) {
    std::cout << op.name << '\t' << op.since << '\t';
    if (op.until == krv::onnx::ANY_LATER_OPSET) std::cout << '-';
    else std::cout << op.until;
    std::cout << '\t' << op.doc << '\n';
  }
}
