// Fuzzes the loader with arbitrary bytes: it must return an error or a
// network, never crash, hang or read out of bounds; a loaded network must run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "krv/onnx/network.h"

using namespace krv::onnx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LoadOptions options = [] {
    LoadOptions o;
    o.inputs.push_back({"x", {Dim::fixed(1), Dim::fixed(4), Dim::time(), Dim::fixed(9)}});
    return o;
  }();
  auto net = Network::load({reinterpret_cast<const std::byte*>(data), size}, options);
  if (!net) return 0;
  auto state = NetworkState::create(net.value());
  if (!state) return 0;
  std::vector<std::vector<float>> in, out;
  std::vector<std::span<const float>> ins;
  std::vector<std::span<float>> outs;
  for (const auto& i : net.value()->inputs()) in.emplace_back(i.size(), 0.5f);
  for (const auto& o : net.value()->outputs()) out.emplace_back(o.size());
  for (auto& v : in) ins.emplace_back(v);
  for (auto& v : out) outs.emplace_back(v);
  for (int t = 0; t < 2; ++t) (void)state->run(ins, outs);
  return 0;
}
