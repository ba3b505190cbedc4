// Loading: protobuf parsing, the ONNX checker and shape inference with the
// program's input declarations, then conversion to the engine's Graph.
#include "graph.h"

#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include "ops.h"
#include "wire.h"

namespace krv::onnx {

namespace {

namespace pb = ::onnx;

// `cut_raw`: the tensor's raw data when it was cut out of the parsed model (see
// LeanModel); empty to read the message's own.
Result<Tensor> convert_tensor(const pb::TensorProto& t, std::string_view cut_raw = {}) {
  if (t.data_location() == pb::TensorProto::EXTERNAL)
    return Error("tensor '" + t.name() + "' uses external data");
  if (t.dims_size() > MAX_RANK) return Error("tensor '" + t.name() + "' has too many dimensions");
  Shape shape;
  std::int64_t n = 1;
  for (auto d : t.dims()) {
    if (d < 0 || (d > 0 && n > (std::int64_t{1} << 40) / d))
      return Error("tensor '" + t.name() + "' has a bad shape");
    shape.push(d);
    n *= d;
  }
  const auto count = static_cast<std::size_t>(n);
  const std::string_view raw = cut_raw.empty() ? std::string_view(t.raw_data()) : cut_raw;
  Tensor out;
  auto from_raw = [&](std::size_t width, auto convert) -> Result<void> {
    if (raw.size() != count * width) return Error("tensor '" + t.name() + "' has the wrong amount of data");
    for (std::size_t k = 0; k < count; ++k) convert(k, raw.data() + k * width);
    return Ok{};
  };
  auto check = [&](std::size_t have) -> Result<void> {
    if (have != count) return Error("tensor '" + t.name() + "' has the wrong amount of data");
    return Ok{};
  };
  // The declared shape is checked against the data actually present before
  // anything is allocated: a hostile file may declare billions of elements.
  auto present = [&]() -> std::size_t {
    if (t.has_raw_data()) return raw.size();
    switch (t.data_type()) {
      case pb::TensorProto::FLOAT: return static_cast<std::size_t>(t.float_data_size());
      case pb::TensorProto::DOUBLE: return static_cast<std::size_t>(t.double_data_size());
      case pb::TensorProto::INT64: return static_cast<std::size_t>(t.int64_data_size());
      default: return static_cast<std::size_t>(t.int32_data_size());
    }
  };
  if (count > present()) return Error("tensor '" + t.name() + "' has the wrong amount of data");
  Result<void> r;
  switch (t.data_type()) {
    case pb::TensorProto::FLOAT:
      out.set(DType::F32, shape);
      if (t.has_raw_data() && raw.size() == count * 4) std::memcpy(out.f.data(), raw.data(), raw.size());
      else if (t.has_raw_data()) r = Error("tensor '" + t.name() + "' has the wrong amount of data");
      else if ((r = check(static_cast<std::size_t>(t.float_data_size()))))
        std::copy(t.float_data().begin(), t.float_data().end(), out.f.begin());
      break;
    case pb::TensorProto::DOUBLE:
      out.set(DType::F32, shape);
      if (t.has_raw_data())
        r = from_raw(8, [&](std::size_t k, const char* p) {
          double v;
          std::memcpy(&v, p, 8);
          out.f[k] = static_cast<float>(v);
        });
      else if ((r = check(static_cast<std::size_t>(t.double_data_size()))))
        for (std::size_t k = 0; k < count; ++k)
          out.f[k] = static_cast<float>(t.double_data(static_cast<int>(k)));
      break;
    case pb::TensorProto::INT64:
      out.set(DType::I64, shape);
      if (t.has_raw_data())
        r = from_raw(8, [&](std::size_t k, const char* p) { std::memcpy(&out.i[k], p, 8); });
      else if ((r = check(static_cast<std::size_t>(t.int64_data_size()))))
        std::copy(t.int64_data().begin(), t.int64_data().end(), out.i.begin());
      break;
    case pb::TensorProto::INT32:
    case pb::TensorProto::INT16:
    case pb::TensorProto::INT8:
    case pb::TensorProto::UINT8:
    case pb::TensorProto::UINT16:
    case pb::TensorProto::BOOL: {
      out.set(DType::I64, shape);
      const auto type = t.data_type();
      const std::size_t width = type == pb::TensorProto::INT32                                        ? 4
                                : (type == pb::TensorProto::INT16 || type == pb::TensorProto::UINT16) ? 2
                                                                                                      : 1;
      if (t.has_raw_data()) {
        r = from_raw(width, [&](std::size_t k, const char* p) {
          std::int64_t v = 0;
          if (width == 4) {
            std::int32_t x;
            std::memcpy(&x, p, 4);
            v = x;
          } else if (type == pb::TensorProto::INT16) {
            std::int16_t x;
            std::memcpy(&x, p, 2);
            v = x;
          } else if (type == pb::TensorProto::UINT16) {
            std::uint16_t x;
            std::memcpy(&x, p, 2);
            v = x;
          } else if (type == pb::TensorProto::INT8) {
            v = static_cast<std::int8_t>(*p);  // NOLINT(bugprone-signed-char-misuse): signed on purpose
          } else {
            v = static_cast<std::uint8_t>(*p);
          }
          out.i[k] = v;
        });
      } else if ((r = check(static_cast<std::size_t>(t.int32_data_size())))) {
        std::copy(t.int32_data().begin(), t.int32_data().end(), out.i.begin());
      }
      break;
    }
    default:
      return Error("tensor '" + t.name() + "' has unsupported element type " + std::to_string(t.data_type()));
  }
  if (!r) return r.take_error();
  return out;
}

// Float weights are most of a model's bytes. Protobuf would copy them into the
// message and the tensors would copy them again, so the message is parsed from
// a lean copy of the model in which the raw data of every large float
// initializer is cut down to a one-byte stand-in, and those tensors are filled
// from the original bytes. The ONNX checker and shape inference read only the
// types and dimensions of float weights; the amount of data is checked when
// the tensor is filled. The copy follows protobuf's rules (of a singular field
// given twice the last counts, a message given twice is merged); anything it
// cannot read leaves the model to be parsed as it is.
struct LeanModel {
  std::string bytes;
  // Per initializer, in the order the parsed graph lists them: the data cut
  // out (empty: not cut).
  std::vector<std::string_view> cut;
};

// Field numbers in onnx.proto.
constexpr std::uint32_t MODEL_GRAPH = 7, GRAPH_INITIALIZER = 5, TENSOR_DATA_TYPE = 2, TENSOR_RAW_DATA = 9;
// Smaller tensors stay in the message: shape inference may read the values of
// small ones (shapes, pads), and copying them costs nothing.
constexpr std::size_t CUT_AT_BYTES = 4096;

bool lean_tensor(std::string_view tensor, std::string& out, std::string_view& cut) {
  std::uint64_t data_type = 0;
  std::optional<std::string_view> raw;
  auto scan = [&](const WireField& f, std::string&) {
    if (f.number == TENSOR_DATA_TYPE && f.type == 0 && !WireReader::varint_value(f, data_type)) return false;
    if (f.is_message(TENSOR_RAW_DATA)) raw = f.payload;
    return true;
  };
  if (!rewrite_fields(tensor, out, scan)) return false;
  cut = {};
  if (!raw || data_type != pb::TensorProto::FLOAT || raw->size() < CUT_AT_BYTES) {
    out.assign(tensor);
    return true;
  }
  out.clear();
  rewrite_fields(tensor, out, [](const WireField& f, std::string& o) {
    if (!f.is_message(TENSOR_RAW_DATA)) o += f.whole;
    return true;
  });
  put_message(out, TENSOR_RAW_DATA, std::string_view("\0", 1));
  cut = *raw;
  return true;
}

std::optional<LeanModel> lean_model(std::string_view model) {
  LeanModel lean;
  std::string tensor;
  auto initializers = on_message(GRAPH_INITIALIZER, [&](std::string_view payload, std::string& out) {
    std::string_view data;
    if (!lean_tensor(payload, tensor, data)) return false;
    put_message(out, GRAPH_INITIALIZER, tensor);
    lean.cut.push_back(data);
    return true;
  });
  auto graphs = on_message(MODEL_GRAPH, [&](std::string_view payload, std::string& out) {
    std::string graph;
    if (!rewrite_fields(payload, graph, initializers)) return false;
    put_message(out, MODEL_GRAPH, graph);
    return true;
  });
  if (!rewrite_fields(model, lean.bytes, graphs)) return std::nullopt;
  return lean;
}

Result<Attr> convert_attr(const pb::AttributeProto& a) {
  Attr out;
  switch (a.type()) {
    case pb::AttributeProto::INT:
      out.kind = Attr::Kind::Int;
      out.i = a.i();
      break;
    case pb::AttributeProto::FLOAT:
      out.kind = Attr::Kind::Float;
      out.f = a.f();
      break;
    case pb::AttributeProto::INTS:
      out.kind = Attr::Kind::Ints;
      out.ints.assign(a.ints().begin(), a.ints().end());
      break;
    case pb::AttributeProto::FLOATS:
      out.kind = Attr::Kind::Floats;
      out.floats.assign(a.floats().begin(), a.floats().end());
      break;
    case pb::AttributeProto::STRING:
      out.kind = Attr::Kind::String;
      out.s = a.s();
      break;
    case pb::AttributeProto::TENSOR: {
      auto t = convert_tensor(a.t());
      if (!t) return t.take_error();
      out.kind = Attr::Kind::Tensor;
      out.t = std::move(t.value());
      break;
    }
    case pb::AttributeProto::STRINGS:
      // Kept as one comma-separated text (GRU activations).
      for (int k = 0; k < a.strings_size(); ++k) out.s += (k ? "," : "") + a.strings(k);
      break;
    default: break;
  }
  return out;
}

std::int64_t default_opset(const pb::ModelProto& m) {
  for (const auto& o : m.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") return o.version();
  return 0;
}

// The library's shape inference for the convolutions indexes the weight's
// dimensions by the attributes' lengths without checking them, and crashes on
// a model where they disagree: such models are refused before it runs.
Result<void> check_convolution_ranks(const pb::GraphProto& g) {
  std::unordered_map<std::string, int> ranks;
  for (const auto& t : g.initializer()) ranks[t.name()] = t.dims_size();
  for (const auto& v : g.input())
    if (v.type().has_tensor_type() && v.type().tensor_type().has_shape())
      ranks.emplace(v.name(), v.type().tensor_type().shape().dim_size());
  for (const auto& n : g.node()) {
    if (n.op_type() != "Conv" && n.op_type() != "ConvTranspose") continue;
    const auto rank_of = [&](int i) {
      const auto it = i < n.input_size() ? ranks.find(n.input(i)) : ranks.end();
      return it == ranks.end() ? -1 : it->second;
    };
    const int w = rank_of(1), x = rank_of(0);
    const auto bad = [&] {
      return Error("invalid model: " + n.op_type() + " " + n.name() + " has inconsistent ranks");
    };
    if (w >= 0 && w < 3) return bad();
    if (w >= 0 && x >= 0 && x != w) return bad();
    if (w < 0) continue;
    for (const auto& a : n.attribute()) {
      const int want = a.name() == "pads" ? 2 * (w - 2)
                       : (a.name() == "strides" || a.name() == "dilations" || a.name() == "kernel_shape" ||
                          a.name() == "output_padding")
                           ? w - 2
                           : -1;
      if (want >= 0 && a.ints_size() != want) return bad();
    }
  }
  return Ok{};
}

// The newest default-domain operator set whose schemas the library has: the
// checker cannot judge a node of a newer one.
std::int64_t newest_checked_opset() {
  prepare();
  const auto& known = pb::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
  const auto it = known.find("");
  return it == known.end() ? 0 : it->second.second;
}

// The checker, or shape inference; every failure is an error.
Result<void> check_with_onnx(pb::ModelProto& model, bool infer) {
  prepare();
  try {
    if (!infer) {
      pb::checker::check_model(model);
    } else {
      if (auto r = check_convolution_ranks(model.graph()); !r) return r;
      pb::ShapeInferenceOptions opts(true, 1, false);
      pb::shape_inference::InferShapes(model, pb::OpSchemaRegistry::Instance(), opts);
    }
  } catch (const std::exception& e) {
    return Error(std::string("invalid model: ") + e.what());
  }
  return Ok{};
}

// Drops the nodes that no output needs, walking back from the outputs (the
// checker has made sure that nodes come in order). The library's shape
// inference judges every node it is given and does not survive all of them
// (a convolution of stride 0 divides by zero), and a node that never runs is
// not worth the risk.
void drop_unused_nodes(pb::GraphProto& gp) {
  std::set<std::string> needed;
  for (const auto& o : gp.output()) needed.insert(o.name());
  std::vector<bool> used(static_cast<std::size_t>(gp.node_size()), false);
  for (int k = gp.node_size() - 1; k >= 0; --k) {
    const pb::NodeProto& n = gp.node(k);
    for (const auto& out : n.output())
      used[static_cast<std::size_t>(k)] =
          used[static_cast<std::size_t>(k)] || (!out.empty() && needed.count(out) > 0);
    if (!used[static_cast<std::size_t>(k)]) continue;
    for (const auto& in : n.input())
      if (!in.empty()) needed.insert(in);
  }
  google::protobuf::RepeatedPtrField<pb::NodeProto> kept;
  for (int k = 0; k < gp.node_size(); ++k)
    if (used[static_cast<std::size_t>(k)]) kept.Add()->Swap(gp.mutable_node(k));
  gp.mutable_node()->Swap(&kept);
}

}  // namespace

void prepare() {
  // The library registers its operator schemas on first use, and reading the
  // registry while another thread fills it is a data race: networks load side
  // by side, so the first to get here registers them and the others wait.
  static const bool registered = [] { return pb::OpSchemaRegistry::Schema("Relu", 14, "") != nullptr; }();
  (void)registered;
}

Result<Graph> parse_graph(std::span<const std::byte> bytes, const LoadOptions& options) {
  if (bytes.empty()) return Error("empty model");
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return Error("model too large");
  const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  pb::ModelProto model;
  auto lean = lean_model(whole);
  if (lean && !model.ParseFromString(lean->bytes)) lean.reset();
  if (lean && model.graph().initializer_size() != static_cast<int>(lean->cut.size())) lean.reset();
  if (!lean && !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Error("not an ONNX model");
  if (!model.has_graph()) return Error("not an ONNX model");
  if (model.ir_version() < 3) return Error("unsupported IR version " + std::to_string(model.ir_version()));
  const std::int64_t opset = default_opset(model);
  if (opset < 7) return Error("unsupported operator set " + std::to_string(opset));
  if (const std::int64_t newest = newest_checked_opset(); opset > newest)
    return Error("operator set " + std::to_string(opset) + " is newer than the ONNX checker knows (" +
                 std::to_string(newest) + ")");
  pb::GraphProto& gp = *model.mutable_graph();

  std::set<std::string> init_names;
  for (const auto& t : gp.initializer()) init_names.insert(t.name());

  // The program's declarations replace the graph's.
  std::set<std::string> declared;
  for (const auto& d : options.inputs) {
    if (!declared.insert(d.name).second) return Error("input '" + d.name + "' declared twice");
    pb::ValueInfoProto* vi = nullptr;
    for (auto& in : *gp.mutable_input())
      if (in.name() == d.name) vi = &in;
    if (!vi) return Error("input '" + d.name + "' is not an input of the graph");
    int times = 0;
    auto* tt = vi->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(pb::TensorProto::FLOAT);
    auto* shape = tt->mutable_shape();
    shape->clear_dim();
    if (d.shape.size() > MAX_RANK) return Error("input '" + d.name + "' has too many dimensions");
    for (const Dim& dim : d.shape) {
      auto* pd = shape->add_dim();
      if (dim.is_time()) {
        pd->set_dim_param("S");
        ++times;
      } else if (dim.size < 1) return Error("input '" + d.name + "' has a dimension below 1");
      else pd->set_dim_value(dim.size);
    }
    if (times > 1) return Error("input '" + d.name + "' has more than one time axis");
  }
  for (const auto& in : gp.input())
    if (!declared.count(in.name()) && !init_names.count(in.name()))
      return Error("graph input '" + in.name() + "' is not declared");

  std::vector<std::string> outs = options.outputs;
  if (outs.empty())
    for (const auto& o : gp.output()) outs.push_back(o.name());
  if (outs.empty()) return Error("the graph has no outputs");
  {
    google::protobuf::RepeatedPtrField<pb::ValueInfoProto> selected;
    for (const auto& name : outs) {
      const pb::ValueInfoProto* found = nullptr;
      for (const auto& o : gp.output())
        if (o.name() == name) found = &o;
      if (!found) return Error("output '" + name + "' is not an output of the graph");
      pb::ValueInfoProto* vi = selected.Add();
      *vi = *found;
      // Keep the rank, forget the sizes: they may be fixed to the export's length.
      if (vi->type().tensor_type().has_shape())
        for (auto& d : *vi->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) d.Clear();
    }
    gp.mutable_output()->Swap(&selected);
  }
  // Stale intermediate shapes (fixed to the export's sequence length) would
  // clash with the symbolic time axis.
  gp.clear_value_info();
  if (auto r = check_with_onnx(model, false); !r) return r.take_error();
  drop_unused_nodes(gp);

  Graph g;
  g.opset = opset;
  std::unordered_map<std::string, int> ids;
  auto value = [&](const std::string& name) {
    auto it = ids.find(name);
    if (it != ids.end()) return it->second;
    const int id = g.add_value(name);
    ids.emplace(name, id);
    return id;
  };
  for (int k = 0; k < gp.initializer_size(); ++k) {
    const pb::TensorProto& t = gp.initializer(k);
    auto c = convert_tensor(t, lean ? lean->cut[static_cast<std::size_t>(k)] : std::string_view());
    if (!c) return c.take_error();
    g.initializers[value(t.name())] = std::move(c.value());
  }
  for (const auto& d : options.inputs) {
    g.inputs.push_back(value(d.name));
    g.input_decls.push_back(d);
    g.initializers.erase(g.inputs.back());  // a declared input overrides its default
  }
  std::set<int> defined;
  for (const auto& [id, t] : g.initializers) defined.insert(id);
  for (int id : g.inputs) defined.insert(id);
  int index = 0;
  for (const auto& pn : gp.node()) {
    Node n;
    n.op = pn.op_type();
    n.name = !pn.name().empty()     ? pn.name()
             : pn.output_size() > 0 ? pn.output(0)
                                    : n.op + "_" + std::to_string(index);
    ++index;
    if (!pn.domain().empty() && pn.domain() != "ai.onnx")
      return Error(n.label() + ": operator domain '" + pn.domain() + "' is not supported");
    const OpInfo* info = find_op(n.op);
    if (info == nullptr) return Error(n.label() + ": unsupported operator");
    if (opset < info->since || opset > info->until)
      return Error(n.label() + ": not supported in operator set " + std::to_string(opset));
    for (const auto& in : pn.input()) {
      if (in.empty()) {
        n.inputs.push_back(-1);
        continue;
      }
      const int id = value(in);
      if (!defined.count(id)) return Error(n.label() + ": input '" + in + "' is not defined before use");
      n.inputs.push_back(id);
    }
    for (const auto& out : pn.output()) {
      if (out.empty()) {
        n.outputs.push_back(-1);
        continue;
      }
      const int id = value(out);
      if (!defined.insert(id).second) return Error(n.label() + ": output '" + out + "' is defined twice");
      n.outputs.push_back(id);
    }
    for (const auto& a : pn.attribute()) {
      auto attr = convert_attr(a);
      if (!attr) return Error(n.label() + ": attribute '" + a.name() + "'", attr.take_error());
      n.attrs[a.name()] = std::move(attr.value());
    }
    g.nodes.push_back(std::move(n));
  }
  for (const auto& name : outs) {
    const int id = value(name);
    if (!defined.count(id)) return Error("output '" + name + "' is never computed");
    g.outputs.push_back(id);
    g.output_names.push_back(name);
  }
  auto kept = std::make_shared<pb::ModelProto>(std::move(model));
  g.onnx_shape_inference = [kept]() { return check_with_onnx(*kept, true); };
  return g;
}

Result<void> append_reduction(Graph& g, OutputReduction kind, std::size_t channels) {
  if (kind == OutputReduction::None) return Ok{};
  if (g.outputs.empty()) return Error("no output to reduce");
  if (channels < 1) return Error("the mean reduction needs at least one channel");
  const int src = g.outputs[0];
  Attr axes;
  axes.kind = Attr::Kind::Ints;
  axes.ints = {0};
  Attr keep;
  keep.kind = Attr::Kind::Int;
  keep.i = 1;
  Node red;
  red.op = kind == OutputReduction::Max ? "ReduceMax" : "ReduceSum";
  red.name = kind == OutputReduction::Max ? "reduce_mask_max" : "reduce_mask_sum";
  red.inputs = {src};
  red.outputs = {g.add_value(red.name)};
  red.attrs["axes"] = axes;
  red.attrs["keepdims"] = keep;
  g.nodes.push_back(red);
  g.outputs[0] = red.outputs[0];
  if (kind == OutputReduction::Mean) {
    // Shape [1, 1, 1, 1]: the mask is 4-D (channels, 1, time, bands).
    Tensor scale;
    scale.set(DType::F32, Shape{1, 1, 1, 1});
    scale.f[0] = 1.0f / static_cast<float>(channels);
    const int cid = g.add_value("reduce_mask_div_ch_scale");
    g.initializers[cid] = scale;
    Node mul;
    mul.op = "Mul";
    mul.name = "reduce_mask_div_ch";
    mul.inputs = {red.outputs[0], cid};
    mul.outputs = {g.add_value(mul.name)};
    g.nodes.push_back(mul);
    g.outputs[0] = mul.outputs[0];
  }
  return Ok{};
}

void prune_dead_nodes(Graph& g) {
  std::vector<bool> live(g.value_names.size(), false);
  for (int id : g.outputs) live[static_cast<std::size_t>(id)] = true;
  std::vector<Node> kept;
  for (auto it = g.nodes.rbegin(); it != g.nodes.rend(); ++it) {
    bool needed = false;
    for (int o : it->outputs) needed = needed || (o >= 0 && live[static_cast<std::size_t>(o)]);
    if (!needed) continue;
    for (int i : it->inputs)
      if (i >= 0) live[static_cast<std::size_t>(i)] = true;
    kept.push_back(std::move(*it));
  }
  g.nodes.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

}  // namespace krv::onnx
