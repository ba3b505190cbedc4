// One frame of each network and of all three (one hop), with each kernel
// variant. Networks come from KRV_ONNX_BENCH_MODELS (a folder holding
// enc.onnx, erb_dec.onnx, df_dec.onnx with the model's contracts), by default
// the contract-size networks the tests export into the build tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "kernels.h"
#include "krv/onnx/machine.h"
#include "krv/onnx/network.h"

namespace krv::onnx {
namespace {

std::string model_dir() {
  const char* env = std::getenv("KRV_ONNX_BENCH_MODELS");
  return env ? env : KRV_ONNX_CONTRACT_MODELS;
}

// The spans in ins and outs point into the buffers of in and out, so those inner vectors must not
// be resized once the spans are built.
struct Bench {
  std::shared_ptr<const Network> net;
  std::unique_ptr<NetworkState> state;
  std::vector<std::vector<float>> in, out;
  std::vector<std::span<const float>> ins;
  std::vector<std::span<float>> outs;

  // Repeated calls feed the same input frame, but the carried state moves on, so successive
  // iterations continue one stream.
  bool run() { return state->run(ins, outs).ok(); }
};

std::vector<InputDecl> decls(std::initializer_list<std::pair<const char*, std::vector<Dim>>> list) {
  std::vector<InputDecl> d;
  for (const auto& [name, shape] : list) d.push_back({name, shape});
  return d;
}

// Returns nullptr on failure. A file that cannot be opened reads as zero bytes, which parse_graph
// refuses as an empty model.
Bench* load(const std::string& file, LoadOptions options, WeightFormat format) {
  options.weight_format = format;
  std::ifstream f(model_dir() + "/" + file, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) bytes[k] = static_cast<std::byte>(raw[k]);
  auto net = Network::load(bytes, options);
  if (!net) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), net.error().chain().c_str());
    return nullptr;
  }
  auto state = NetworkState::create(net.value());
  if (!state) return nullptr;
  // The per-network functions below keep this pointer in a static cache and never delete it, so it
  // lasts for the whole process.
  auto* b = new Bench{net.value(), std::make_unique<NetworkState>(std::move(state.value())), {}, {}, {}, {}};
  // The fixed seed gives every format of a network the same input values, which keeps their
  // timings comparable.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-1, 1);
  for (const auto& i : b->net->inputs()) {
    // size() counts one frame with the time axis as 1: feat_spec, [1, 2, S, 96], gets 1 * 2 * 1 *
    // 96 = 192 floats.
    b->in.emplace_back(i.size());
    for (auto& v : b->in.back()) v = d(gen);
  }
  for (const auto& o : b->net->outputs()) b->out.emplace_back(o.size());
  for (auto& v : b->in) b->ins.emplace_back(v);
  for (auto& v : b->out) b->outs.emplace_back(v);
  return b;
}

// The figures mean little without the processor they come from.
[[maybe_unused]] const bool context_added = [] {
  // Runs during static initialization, before main, so the context is registered by the time the
  // report starts.
  const CpuInfo cpu = cpu_info();
  benchmark::AddCustomContext("cpu_model", cpu.model);
  benchmark::AddCustomContext("cpu_caches", "L1d " + std::to_string(cpu.l1d_bytes / 1024) + " KiB, L2 " +
                                                std::to_string(cpu.l2_bytes / 1024) + " KiB, L3 " +
                                                std::to_string(cpu.l3_bytes / 1024) + " KiB");
  std::string tables;
  for (const auto& t : kernel_tables()) tables += (tables.empty() ? "" : ", ") + t;
  benchmark::AddCustomContext("kernel_tables", tables);
  return true;
}();

const Dim S = Dim::time();
Dim n(std::int64_t v) { return Dim::fixed(v); }

Bench* encoder(WeightFormat format) {
  // One slot per WeightFormat, indexed by its enum value (0 to 2); a new format needs a larger
  // array here and in the two decoders. A failed load leaves its slot null, so the next call tries
  // again.
  static Bench* b[3] = {};
  const auto f = static_cast<std::size_t>(format);
  if (!b[f])
    b[f] = load("enc.onnx",
                {decls({{"feat_erb", {n(1), n(1), S, n(32)}}, {"feat_spec", {n(1), n(2), S, n(96)}}}),
                 {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
                format);
  return b[f];
}
Bench* erb_decoder(WeightFormat format) {
  static Bench* b[3] = {};
  const auto f = static_cast<std::size_t>(format);
  // The empty output list selects all graph outputs. With one channel, the Mean step is a
  // ReduceSum followed by a Mul by 1/1.
  if (!b[f])
    b[f] = load("erb_dec.onnx",
                {decls({{"emb", {n(1), S, n(512)}},
                        {"e3", {n(1), n(64), S, n(8)}},
                        {"e2", {n(1), n(64), S, n(8)}},
                        {"e1", {n(1), n(64), S, n(16)}},
                        {"e0", {n(1), n(64), S, n(32)}}}),
                 {},
                 OutputReduction::Mean,
                 1},
                format);
  return b[f];
}
Bench* df_decoder(WeightFormat format) {
  static Bench* b[3] = {};
  const auto f = static_cast<std::size_t>(format);
  if (!b[f])
    b[f] = load("df_dec.onnx",
                {decls({{"emb", {n(1), S, n(512)}}, {"c0", {n(1), n(64), S, n(96)}}}), {"coefs"}}, format);
  return b[f];
}

// Argument: index into available_kernels() (0 is the portable table), plus
// 100 for weights in half precision or 200 for 8-bit weights.
WeightFormat format(const benchmark::State& st) { return static_cast<WeightFormat>(st.range(0) / 100); }
const char* format_label(WeightFormat f) {
  return f == WeightFormat::Half ? " half" : f == WeightFormat::Int8 ? " int8" : "";
}

// Callers load the networks while building the argument list, so loading stays outside the timed
// loop.
void with_kernels(benchmark::State& st, const std::vector<Bench*>& nets) {
  const auto index = static_cast<std::size_t>(st.range(0) % 100);
  if (index >= available_kernels().size()) {
    st.SkipWithError("this CPU has no such kernel table");
    return;
  }
  const Kernels* table = available_kernels()[index];
  st.SetLabel(std::string(table->name) + format_label(format(st)));
  for (Bench* b : nets)
    if (!b) {
      st.SkipWithError("network not loaded");
      return;
    }
  // Set before the timed loop, while no network runs, because changing the table is not
  // thread-safe.
  select_kernels(table);
  for (auto _ : st)
    for (Bench* b : nets)
      if (!b->run()) st.SkipWithError("run failed");
  select_kernels(nullptr);
}

void BM_Encoder(benchmark::State& st) { with_kernels(st, {encoder(format(st))}); }
void BM_ErbDecoder(benchmark::State& st) { with_kernels(st, {erb_decoder(format(st))}); }
void BM_DfDecoder(benchmark::State& st) { with_kernels(st, {df_decoder(format(st))}); }
// Times the three networks back to back on their own random inputs; the encoder's outputs are not
// passed to the decoders. It shares the cached instances, and their carried state, with the
// single-network benchmarks.
void BM_OneHop(benchmark::State& st) {
  with_kernels(st, {encoder(format(st)), erb_decoder(format(st)), df_decoder(format(st))});
}

void tables(benchmark::internal::Benchmark* b) {
  // With two tables available this registers 0, 1, 100, 101, 200 and 201. The encoding has room
  // for at most 100 tables per format.
  for (int f : {0, 100, 200})
    for (std::size_t k = 0; k < available_kernels().size(); ++k) b->Arg(f + static_cast<int>(k));
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_Encoder)->Apply(tables);
BENCHMARK(BM_ErbDecoder)->Apply(tables);
BENCHMARK(BM_DfDecoder)->Apply(tables);
BENCHMARK(BM_OneHop)->Apply(tables);

}  // namespace
}  // namespace krv::onnx
