// One operation of a graph as the engine holds it: its operator name, its
// inputs and outputs by value id, and its attributes. What operators are
// built from; the loader (graph.h) makes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tensor.h"

namespace krv::onnx {

struct Attr {
  enum class Kind { Int, Float, Ints, Floats, String, Tensor, Other } kind = Kind::Other;
  std::int64_t i = 0;
  float f = 0;
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::string s;
  krv::onnx::Tensor t;
};

struct Node {
  std::string name;
  std::string op;
  std::vector<int> inputs;   // value ids; -1 for an omitted optional input
  std::vector<int> outputs;  // value ids; -1 for an omitted optional output
  std::map<std::string, Attr> attrs;

  const Attr* attr(const std::string& key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? nullptr : &it->second;
  }
  std::int64_t attr_i(const std::string& key, std::int64_t fallback) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Kind::Int ? a->i : fallback;
  }
  float attr_f(const std::string& key, float fallback) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Kind::Float ? a->f : fallback;
  }
  std::string attr_s(const std::string& key, const std::string& fallback) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Kind::String ? a->s : fallback;
  }
  const std::vector<std::int64_t>* attr_ints(const std::string& key) const {
    const Attr* a = attr(key);
    return a && a->kind == Attr::Kind::Ints ? &a->ints : nullptr;
  }
  // "node 'name' (Op)" for error messages.
  std::string label() const { return "node '" + name + "' (" + op + ")"; }
};

}  // namespace krv::onnx
