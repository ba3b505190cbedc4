// Shared by the engine's tests: fixture files, reference tensors written by
// fixtures/reference.mjs, and running a network frame by frame over a sequence.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krv/onnx/network.h"

namespace krv::onnx::test {

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<std::byte> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) out[k] = static_cast<std::byte>(raw[k]);
  return out;
}

// A missing or malformed cases.json makes the parser throw, so the test stops here.
inline nlohmann::json read_cases(const std::string& dir) {
  std::ifstream f(dir + "/cases.json");
  return nlohmann::json::parse(f);
}

// data is flat with the last dimension varying fastest, the layout frame_copy's index arithmetic
// relies on.
struct Seq {
  std::vector<std::int64_t> dims;
  std::vector<float> data;
};

inline std::map<std::string, Seq> read_reference(const std::string& path,
                                                 std::vector<std::string>* order = nullptr) {
  std::ifstream f(path, std::ios::binary);
  // Numbers are read in the host's byte order. At end of file v stays 0, so a missing count reads
  // as no entries.
  auto u32 = [&f] {
    std::uint32_t v = 0;
    f.read(reinterpret_cast<char*>(&v), 4);
    return v;
  };
  std::map<std::string, Seq> out;
  const std::uint32_t count = u32();
  for (std::uint32_t t = 0; t < count && f; ++t) {
    std::string name(u32(), '\0');
    f.read(name.data(), static_cast<std::streamsize>(name.size()));
    Seq s;
    s.dims.resize(u32());
    f.read(reinterpret_cast<char*>(s.dims.data()), static_cast<std::streamsize>(8 * s.dims.size()));
    // Starting from 1 gives a tensor without dimensions one value; a dimension of 0 gives none.
    std::size_t n = 1;
    for (auto d : s.dims) n *= static_cast<std::size_t>(d);
    s.data.resize(n);
    f.read(reinterpret_cast<char*>(s.data.data()), static_cast<std::streamsize>(4 * n));
    // The map sorts by name, so the file's own order survives only in this list.
    if (order) order->push_back(name);
    out[name] = std::move(s);
  }
  return out;
}

// A dimension written as a string in the case becomes the time axis, whatever the string says; a
// number is a fixed size.
inline LoadOptions options_of(const nlohmann::json& c) {
  LoadOptions o;
  for (const auto& in : c["inputs"]) {
    InputDecl d{in["name"].get<std::string>(), {}};
    for (const auto& dim : in["shape"])
      d.shape.push_back(dim.is_string() ? Dim::time() : Dim::fixed(dim.get<std::int64_t>()));
    o.inputs.push_back(d);
  }
  for (const auto& out : c["outputs"]) o.outputs.push_back(out.get<std::string>());
  // Any reduction other than "max" is taken as the mean. The channel count is the first input's
  // leading dimension, which must therefore be a number.
  if (c.contains("reduction")) {
    o.reduction = c["reduction"] == "max" ? OutputReduction::Max : OutputReduction::Mean;
    o.reduction_channels = static_cast<std::size_t>(c["inputs"][0]["shape"][0].get<std::int64_t>());
  }
  return o;
}

// Copies frame t of a sequence (dims with `frames` along `axis`) to/from a
// one-frame buffer.
inline void frame_copy(std::vector<float>& seq, const std::vector<std::int64_t>& dims, int axis,
                       std::int64_t t, std::vector<float>& frame, bool to_frame) {
  // A negative axis means the tensor has no time dimension: each frame reads it whole, and only
  // frame 0 writes it back.
  if (axis < 0) {
    if (to_frame) frame = seq;
    else if (t == 0) seq = frame;
    return;
  }
  // With dims {2, 5, 3} and axis 1, outer is 2, inner 3 and len 5. For t = 4, the value at o = 1,
  // i = 2 is seq[(1 * 5 + 4) * 3 + 2] = seq[29] and frame[5], the last of each. t must stay below
  // len.
  std::int64_t outer = 1, inner = 1;
  for (int k = 0; k < axis; ++k) outer *= dims[static_cast<std::size_t>(k)];
  for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < dims.size(); ++k) inner *= dims[k];
  const std::int64_t len = dims[static_cast<std::size_t>(axis)];
  frame.resize(static_cast<std::size_t>(outer * inner));
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t i = 0; i < inner; ++i) {
      float& s = seq[static_cast<std::size_t>((o * len + t) * inner + i)];
      float& f = frame[static_cast<std::size_t>(o * inner + i)];
      if (to_frame) f = s;
      else s = f;
    }
}

// Runs `frames` frames one at a time; returns every output as a whole sequence
// shaped like `like` (the reference outputs).
inline Result<std::vector<Seq>> run_frames(NetworkState& state, std::vector<Seq> inputs,
                                           std::vector<Seq> like, std::int64_t frames) {
  // The state is not reset here, so frames continue from whatever it already holds. Inputs and
  // outputs pair with the network's by position, not by name.
  const Network& net = state.network();
  std::vector<std::vector<float>> in_frames(inputs.size()), out_frames(like.size());
  // Clearing the reference values keeps them out of the result: what is returned comes from the
  // run, or is zero.
  for (auto& s : like) std::fill(s.data.begin(), s.data.end(), 0.0f);
  for (std::int64_t t = 0; t < frames; ++t) {
    std::vector<std::span<const float>> ins;
    std::vector<std::span<float>> outs;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      // The copy comes before the span is taken because it may resize, and so move, the buffer.
      frame_copy(inputs[k].data, inputs[k].dims, net.inputs()[k].time_axis, t, in_frames[k], true);
      ins.emplace_back(in_frames[k]);
    }
    for (std::size_t k = 0; k < like.size(); ++k) {
      out_frames[k].assign(net.outputs()[k].size(), 0.0f);
      outs.emplace_back(out_frames[k]);
    }
    // The first failing frame ends the run, and outputs gathered so far are dropped.
    if (auto r = state.run(ins, outs); !r) return r.error();
    for (std::size_t k = 0; k < like.size(); ++k)
      frame_copy(like[k].data, like[k].dims, net.outputs()[k].time_axis, t, out_frames[k], false);
  }
  return like;
}

}  // namespace krv::onnx::test
