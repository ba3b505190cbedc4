// The engine's own behaviour: kernels against a plain reference, load errors,
// the run contract (sizes, untouched state on error, no allocation per frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <thread>

#include "half.h"
#include "harness.h"
#include "kernels.h"
#include "ops.h"
#include "weights.h"
#include "wire.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counts every allocation of the process; the tests read the difference.
// GCC cannot see that the replaced new and delete below belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace krv::onnx::test {
namespace {

const std::string FIXTURES = KRV_ONNX_FIXTURES;

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

TEST(Kernels, GemmMatchesPlainSumsAtAwkwardSizes) {
  // Sizes around the register blocks (4, 6 and 8 rows, 16 and 64 columns)
  // and the 8-bit chunks of K (512, an odd last one).
  const int sizes[][3] = {{1, 1, 1},     {1, 15, 7}, {1, 63, 33}, {1, 65, 256},  {1, 129, 5},
                          {3, 17, 9},    {4, 16, 3}, {5, 33, 64}, {64, 96, 576}, {7, 1, 4},
                          {2, 70, 1027}, {9, 15, 5}, {14, 40, 3}};
  for (const Kernels* kern : available_kernels())
    for (const auto& s : sizes)
      for (bool acc : {false, true}) {
        const int m = s[0], n = s[1], k = s[2];
        auto a = random_values(static_cast<std::size_t>(m * k), 1);
        // Odd rows without negative values, as after a rectifier: the 8-bit
        // products take them without signs.
        for (int i = 1; i < m; i += 2)
          for (int p = 0; p < k; ++p)
            a[static_cast<std::size_t>(i * k + p)] = std::fabs(a[static_cast<std::size_t>(i * k + p)]);
        // Every other four of rows 1, 4, 7... zero, as in rectified maps: the
        // 8-bit products skip those fours.
        for (int i = 1; i < m; i += 3)
          for (int p = 0; p < k; ++p)
            if (p / 4 % 2 == 0) a[static_cast<std::size_t>(i * k + p)] = 0.0f;
        auto b = random_values(static_cast<std::size_t>(k * n), 2);
        auto c = random_values(static_cast<std::size_t>(m * n), 3);
        auto want = c;
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < n; ++j) {
            double sum = acc ? want[static_cast<std::size_t>(i * n + j)] : 0.0;
            for (int p = 0; p < k; ++p)
              sum += double(a[static_cast<std::size_t>(i * k + p)]) * b[static_cast<std::size_t>(p * n + j)];
            want[static_cast<std::size_t>(i * n + j)] = static_cast<float>(sum);
          }
        auto c_half = c;
        kern->gemm(m, n, k, a.data(), k, b.data(), n, c.data(), n, acc);
        for (std::size_t q = 0; q < c.size(); ++q)
          ASSERT_NEAR(c[q], want[q], 2e-6 * k + 1e-6) << kern->name << " " << m << "x" << n << "x" << k;
        // Half-precision B: the same sums over the rounded weights.
        std::vector<std::uint16_t> bh(b.size());
        for (std::size_t q = 0; q < b.size(); ++q) bh[q] = float_to_half(b[q]);
        auto want_half = c_half;
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < n; ++j) {
            double sum = acc ? want_half[static_cast<std::size_t>(i * n + j)] : 0.0;
            for (int p = 0; p < k; ++p)
              sum += double(a[static_cast<std::size_t>(i * k + p)]) *
                     half_to_float(bh[static_cast<std::size_t>(p * n + j)]);
            want_half[static_cast<std::size_t>(i * n + j)] = static_cast<float>(sum);
          }
        kern->gemm_h(m, n, k, a.data(), k, bh.data(), n, c_half.data(), n, acc);
        for (std::size_t q = 0; q < c.size(); ++q)
          ASSERT_NEAR(c_half[q], want_half[q], 2e-6 * k + 1e-6)
              << kern->name << " half " << m << "x" << n << "x" << k;
        // 8-bit B with a scale per column (some of them zero, as for a column of
        // zeros), in the kernels' layout. The kernel rounds A to 8 or 16 bits
        // per chunk of Q_CHUNK values, so each product may move by half a step
        // of its chunk; a spread of 0 asks for 16 bits everywhere, an infinite
        // one for 8.
        const auto q_of = [&](int p, int j) {
          return static_cast<std::int8_t>(std::lround(b[static_cast<std::size_t>(p * n + j)] * 127));
        };
        std::vector<std::int8_t> bq(q_size(k, n), 0);
        for (int p = 0; p < k; ++p)
          for (int j = 0; j < n; ++j) bq[q_index(k, n, p, j)] = q_of(p, j);
        std::vector<float> scale(static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j)
          scale[static_cast<std::size_t>(j)] = j % 5 == 3 ? 0.0f : 0.01f * float(1 + j % 7);
        for (const float spread : {0.0f, std::numeric_limits<float>::infinity()}) {
          const double levels = spread == 0.0f ? 32767.0 : 127.0;
          auto c_q = c_half;
          auto want_q = c_half;
          std::vector<double> bound(c.size());
          for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
              double sum = 0.0, slack = 0.0;
              for (int p0 = 0; p0 < k; p0 += Q_CHUNK) {
                double amax = 0.0, weight = 0.0;
                for (int p = p0; p < std::min(k, p0 + Q_CHUNK); ++p) {
                  const double av = a[static_cast<std::size_t>(i * k + p)];
                  sum += av * q_of(p, j);
                  amax = std::max(amax, std::fabs(av));
                  weight += std::abs(q_of(p, j));
                }
                slack += 0.5 * amax / levels * weight;
              }
              const double sj = scale[static_cast<std::size_t>(j)];
              float& w = want_q[static_cast<std::size_t>(i * n + j)];
              w = static_cast<float>((acc ? w : 0.0) + sum * sj);
              bound[static_cast<std::size_t>(i * n + j)] = slack * sj + 2e-6 * k + 1e-6;
            }
          kern->gemm_q(m, n, k, a.data(), k, bq.data(), scale.data(), spread, c_q.data(), n, acc);
          for (std::size_t q = 0; q < c.size(); ++q)
            ASSERT_NEAR(c_q[q], want_q[q], bound[q])
                << kern->name << " int8 " << m << "x" << n << "x" << k << " spread " << spread;
        }
      }
}

// Each 8-bit weight is the source value over its column's scale, rounded
// half away from zero, whichever way the source is laid out: read back
// through the product with one-hot rows. The sizes cross a chunk of rows and
// a panel of columns, each with a ragged end; one column holds exact halves,
// one is all zero, and a NaN weight counts as zero.
TEST(Kernels, EightBitWeightsRoundEachValueOverItsColumnsScale) {
  const int k = Q_CHUNK + 5, n = Q_PANEL + 6;
  auto w = random_values(static_cast<std::size_t>(k * n), 9);
  auto at = [&](int p, int j) -> float& { return w[static_cast<std::size_t>(p * n + j)]; };
  for (int p = 0; p < k; ++p) {
    at(p, 3) = static_cast<float>(p % 64 - 32) + 0.5f;
    at(p, 7) = 0.0f;
  }
  at(0, 3) = 127.0f;  // a scale of exactly 1
  at(11, 5) = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> column_major(w.size());
  for (int p = 0; p < k; ++p)
    for (int j = 0; j < n; ++j) column_major[static_cast<std::size_t>(j * k + p)] = at(p, j);
  std::vector<float> scale(static_cast<std::size_t>(n), 0.0f);
  for (int p = 0; p < k; ++p)
    for (int j = 0; j < n; ++j)
      if (!std::isnan(at(p, j))) scale[j] = std::max(scale[j], std::fabs(at(p, j)));
  for (float& sc : scale) sc /= 127.0f;

  std::vector<float> one_hot(static_cast<std::size_t>(k * k), 0.0f);
  for (int p = 0; p < k; ++p) one_hot[static_cast<std::size_t>(p * k + p)] = 1.0f;
  const Weights row_major(w.data(), k, n, WeightFormat::Int8);
  const Weights by_column(column_major.data(), 1, k, k, n, WeightFormat::Int8);
  for (const Weights* packed : {&row_major, &by_column}) {
    std::vector<float> c(static_cast<std::size_t>(k * n));
    packed->gemm(k, one_hot.data(), k, c.data(), n, false);
    int wrong = 0;
    for (int p = 0; p < k; ++p)
      for (int j = 0; j < n; ++j) {
        const float v = at(p, j);
        const long want =
            std::isnan(v) || scale[j] == 0.0f ? 0 : std::lround(std::clamp(v / scale[j], -127.0f, 127.0f));
        const float got = scale[j] == 0.0f ? c[static_cast<std::size_t>(p * n + j)]
                                           : c[static_cast<std::size_t>(p * n + j)] / scale[j];
        if (std::fabs(got - static_cast<float>(want)) > 0.01f && ++wrong < 5)
          ADD_FAILURE() << (packed == &row_major ? "row-major" : "by column") << " (" << p << ", " << j
                        << "): " << got << " for " << want;
      }
    EXPECT_EQ(wrong, 0);
  }
}

// A non-finite activation makes every output of its row NaN, as float
// arithmetic would, whether the kernel reads it in a full vector or in the
// tail of its chunk; the other rows are untouched.
TEST(Kernels, EightBitProductsPassOnNonFiniteActivations) {
  const int m = 4, k = 37, n = 20;
  auto a = random_values(static_cast<std::size_t>(m * k), 6);
  const float inf = std::numeric_limits<float>::infinity();
  a[5] = std::numeric_limits<float>::quiet_NaN();
  a[k + 35] = inf;
  a[2 * k + 12] = -inf;
  const auto w = random_values(static_cast<std::size_t>(k * n), 7);
  const Weights packed(w.data(), k, n, WeightFormat::Int8);
  for (const Kernels* kern : available_kernels()) {
    select_kernels(kern);
    std::vector<float> c(static_cast<std::size_t>(m * n));
    packed.gemm(m, a.data(), k, c.data(), n, false);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j)
        EXPECT_EQ(std::isnan(c[static_cast<std::size_t>(i * n + j)]), i < 3)
            << kern->name << " " << i << "," << j;
  }
  select_kernels(nullptr);
}

// A row of activations with an outlier loses its small values when rounded
// to 8 bits over the outlier: the weights' measured spread sends such a chunk
// through 16 bits, and a flat one through 8.
TEST(Kernels, EightBitProductsKeepSmallActivationsBesideAnOutlier) {
  const int k = 256, n = 64, spike = 17;
  auto w = random_values(static_cast<std::size_t>(k * n), 4);
  // The outlier meets zero weights: only its effect on the others' rounding shows.
  for (int j = 0; j < n; ++j) w[static_cast<std::size_t>(spike * n + j)] = 0.0f;
  const Weights packed(w.data(), k, n, WeightFormat::Int8);
  // Largest error relative to the outputs' RMS; the weights' own rounding
  // costs about 0.01 here.
  auto error = [&](const std::vector<float>& a) {
    std::vector<float> got(static_cast<std::size_t>(n));
    packed.gemm(1, a.data(), k, got.data(), n, false);
    double err = 0.0, sq = 0.0;
    for (int j = 0; j < n; ++j) {
      double want = 0.0;
      for (int p = 0; p < k; ++p)
        want += double(a[static_cast<std::size_t>(p)]) * w[static_cast<std::size_t>(p * n + j)];
      err = std::max(err, std::fabs(got[static_cast<std::size_t>(j)] - want));
      sq += want * want;
    }
    return err / std::sqrt(sq / n);
  };
  auto flat = random_values(static_cast<std::size_t>(k), 5);
  auto spiked = flat;
  // 100 times the rest: rounded to 8 bits over it, the others would move by
  // up to 0.4 (an error of about 0.5); in 16 bits, by 2e-3.
  spiked[spike] = 100.0f;
  for (const Kernels* kern : available_kernels()) {
    select_kernels(kern);
    EXPECT_LT(error(flat), 0.02) << kern->name;
    EXPECT_LT(error(spiked), 0.02) << kern->name;
  }
  select_kernels(nullptr);
}

TEST(Kernels, HalfConversionRoundsToNearestEven) {
  const std::pair<float, std::uint16_t> cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},
      {65520.0f, 0x7c00},            // rounds up to infinity
      {1.0f + 1.0f / 2048, 0x3c00},  // halfway, ties to even
      {1.0f + 3.0f / 2048, 0x3c02},  // halfway, ties to even (up)
      {5.9604645e-8f, 0x0001},       // smallest subnormal
      {2.9802322e-8f, 0x0000},       // half of it: ties to even
      {6.1035156e-5f, 0x0400},       // smallest normal
  };
  for (const auto& [f, h] : cases) {
    EXPECT_EQ(float_to_half(f), h) << f;
    EXPECT_EQ(half_to_float(h), f == 65520.0f             ? std::numeric_limits<float>::infinity()
                                : f == 1.0f + 1.0f / 2048 ? 1.0f
                                : f == 1.0f + 3.0f / 2048 ? 1.0f + 4.0f / 2048
                                : f == 2.9802322e-8f      ? 0.0f
                                                          : f);
  }
}

TEST(Kernels, ActivationsAreAccurateOverTheFloatRange) {
  std::vector<float> xs;
  for (float v = -100.0f; v <= 100.0f; v += 0.37f) xs.push_back(v);
  for (float v : {0.0f, 1e-30f, -1e-7f, 3e-4f, 0.6249f, 0.6251f, -0.625f, 88.0f, -88.0f, 1e6f, -1e6f})
    xs.push_back(v);
  for (const Kernels* kern : available_kernels()) {
    auto s = xs, t = xs;
    kern->sigmoid(s.data(), s.size());
    kern->tanh(t.data(), t.size());
    for (std::size_t k = 0; k < xs.size(); ++k) {
      const double x = xs[k], ws = 1.0 / (1.0 + std::exp(-x)), wt = std::tanh(x);
      EXPECT_NEAR(s[k], ws, 1e-6 * std::fabs(ws) + 1e-37) << kern->name << " sigmoid " << x;
      EXPECT_NEAR(t[k], wt, 1e-6 * std::fabs(wt) + 1e-37) << kern->name << " tanh " << x;
    }
  }
}

LoadOptions options_for(const std::string& name) {
  for (const auto& c : read_cases(FIXTURES))
    if (c["name"] == name) return options_of(c);
  return {};
}

std::vector<std::byte> model(const std::string& name) {
  return read_bytes(FIXTURES + "/models/" + name + ".onnx");
}

// The first test to load: the library is still unprepared, and the
// application prepares it on a side thread while a load may already run.
TEST(Load, PreparingIsSafeFromSeveralThreadsAndDuringALoad) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([] { prepare(); });
  auto net = Network::load(model("composed_encoder"), options_for("composed_encoder"));
  for (auto& t : threads) t.join();
  prepare();
  ASSERT_TRUE(net.ok()) << net.error().chain();
}

TEST(Load, RejectsBadModelsWithAClearError) {
  const auto good = model("composed_encoder");
  const auto good_opts = options_for("composed_encoder");
  struct Case {
    std::string what;
    std::vector<std::byte> bytes;
    LoadOptions options;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"empty buffer", {}, good_opts, "empty model"},
      {"truncated",
       {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)},
       good_opts,
       "not an ONNX model"},
      {"text", {std::byte{'h'}, std::byte{'i'}, std::byte{'!'}}, good_opts, "not an ONNX model"},
  };
  auto renamed = good_opts;
  renamed.inputs[1].name = "feat_spek";
  cases.push_back({"unknown input name", good, renamed, "input 'feat_spek' is not an input of the graph"});
  auto missing = good_opts;
  missing.inputs.pop_back();
  cases.push_back({"undeclared input", good, missing, "graph input 'feat_spec' is not declared"});
  auto misshaped = good_opts;
  misshaped.inputs[1].shape[1] = Dim::fixed(3);  // the complex input has 2 planes
  cases.push_back({"shape that does not fit", good, misshaped, "(Conv): channels [1, 3, 5, 12] do not fit"});
  auto two_times = good_opts;
  two_times.inputs[0].shape[3] = Dim::time();
  cases.push_back({"two time axes", good, two_times, "more than one time axis"});
  auto bad_output = good_opts;
  bad_output.outputs = {"e0", "lsrn"};
  cases.push_back({"unknown output", good, bad_output, "output 'lsrn' is not an output of the graph"});
  auto no_channels = options_for("reduce_mask_mean");
  no_channels.reduction_channels = 0;
  cases.push_back({"mean over no channels", model("reduce_mask_mean"), no_channels, "at least one channel"});
  LoadOptions hostile_opts;
  hostile_opts.inputs = {{"x", {Dim::fixed(1), Dim::fixed(2), Dim::time(), Dim::fixed(4)}}};
  // Found by fuzzing: an initializer whose dims promise a billion floats that
  // its data does not hold must be refused before anything is allocated.
  cases.push_back({"initializer larger than its data",
                   read_bytes(FIXTURES + "/hostile/initializer_larger_than_its_data.onnx"), hostile_opts,
                   "has the wrong amount of data"});
  // Also found by fuzzing: the ONNX library's shape inference crashed on a
  // transposed convolution whose weight has rank one. The graph has no
  // outputs, so nothing of it is built or inferred any more.
  LoadOptions fuzz_opts;
  fuzz_opts.inputs = {{"x", {Dim::fixed(1), Dim::fixed(4), Dim::time(), Dim::fixed(9)}}};
  cases.push_back({"convolution weight of rank one",
                   read_bytes(FIXTURES + "/hostile/conv_transpose_weight_of_rank_one.onnx"), fuzz_opts,
                   "the graph has no outputs"});
  // One input to an operator of two, at an operator set the ONNX checker
  // does not know, overran the inputs: such sets are refused.
  for (const char* op : {"add", "sub", "mul", "div", "matmul", "gather"})
    cases.push_back({std::string(op) + " of one input",
                     read_bytes(FIXTURES + "/hostile/" + op + "_of_one_input_at_operator_set_18.onnx"),
                     fuzz_opts, "operator set 18 is newer than the ONNX checker knows (17)"});
  // And a graph padding the batch axis by 65280: valid, but it stalled each
  // frame (its convolution over the padded batch now exceeds the load's budget
  // before the frame's size is counted).
  cases.push_back({"too much work per frame",
                   read_bytes(FIXTURES + "/hostile/pad_of_the_batch_axis_by_65280.onnx"), fuzz_opts,
                   "node 'conv_y' (Conv): the graph needs more than 250 million multiply-adds to load"});
  // And one convolving two large constant maps (made from shapes, so the
  // graph is 458 bytes): 17 billion multiply-adds before the first frame.
  cases.push_back({"too much work to load",
                   read_bytes(FIXTURES + "/hostile/convolution_of_large_constant_maps.onnx"), fuzz_opts,
                   "the graph needs more than 250 million multiply-adds to load"});
  for (const auto& c : read_cases(FIXTURES))
    if (c.value("bad", false))
      cases.push_back({c["name"], read_bytes(FIXTURES + "/bad/" + c["name"].get<std::string>() + ".onnx"),
                       options_of(c), c["expect"]});
  for (const auto& c : cases) {
    auto r = Network::load(c.bytes, c.options);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().chain().find(c.expect), std::string::npos) << c.what << ": " << r.error().chain();
  }
}

// A node that no output needs is dropped before the ONNX library's shape
// inference, which divided by zero on this unused convolution of stride 0.
TEST(Load, UnusedNodesAreNeverJudged) {
  LoadOptions o;
  o.inputs = {{"x", {Dim::fixed(1), Dim::fixed(4), Dim::time(), Dim::fixed(9)}}};
  auto net = Network::load(read_bytes(FIXTURES + "/hostile/unused_convolution_of_stride_0.onnx"), o);
  ASSERT_TRUE(net.ok()) << net.error().chain();
  auto state = NetworkState::create(net.value());
  ASSERT_TRUE(state.ok());
  std::vector<float> x = random_values(36, 5), y(36);
  const std::array<std::span<const float>, 1> in{x};
  const std::array<std::span<float>, 1> out{y};
  ASSERT_TRUE(state->run(in, out).ok());
  for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(y[k], std::max(x[k], 0.0f));
}

// The operators index the inputs and outputs they need without looking; the
// table's counts are checked before any of them is read, whatever got past
// the ONNX checker.
TEST(Load, OperatorsGetTheInputsAndOutputsTheyIndex) {
  Tensor x;
  x.set(DType::F32, Shape{1, 4});
  struct Case {
    std::string op;
    std::size_t inputs, outputs;
    std::string expect;
  };
  const Case cases[] = {
      {"Add", 1, 1, "takes 2 inputs, not 1"},
      {"Sub", 1, 1, "takes 2 inputs, not 1"},
      {"Mul", 1, 1, "takes 2 inputs, not 1"},
      {"Div", 3, 1, "takes 2 inputs, not 3"},
      {"MatMul", 1, 1, "takes 2 inputs, not 1"},
      {"Gather", 1, 1, "takes 2 inputs, not 1"},
      {"Conv", 1, 1, "takes 2 to 3 inputs, not 1"},
      {"GRU", 2, 1, "takes 3 to 6 inputs, not 2"},
      {"Relu", 0, 1, "takes 1 input, not 0"},
      {"Relu", 1, 0, "takes 1 output, not 0"},
      {"Relu", 1, 2, "takes 1 output, not 2"},
      {"Constant", 1, 1, "takes 0 inputs, not 1"},
      {"Concat", 0, 1, "takes 1 or more inputs, not 0"},
      {"Add", 2, 1, "input 1 is missing"},
  };
  for (const Case& c : cases) {
    Node n;
    n.name = "n";
    n.op = c.op;
    OpSetup s{n, 12, {}, {}, {}};
    for (std::size_t k = 0; k < c.inputs; ++k) {
      // The last input of the "missing" case is omitted (an empty name).
      const bool omitted = c.expect == "input 1 is missing" && k == 1;
      n.inputs.push_back(omitted ? -1 : static_cast<int>(k));
      s.in.push_back(omitted ? nullptr : &x);
      s.is_const.push_back(true);
      s.time_axis.push_back(-1);
    }
    for (std::size_t k = 0; k < c.outputs; ++k) n.outputs.push_back(static_cast<int>(10 + k));
    auto op = make_op(s);
    ASSERT_FALSE(op.ok()) << c.op;
    EXPECT_EQ(op.error().message(), c.expect) << c.op;
  }
}

TEST(Load, ErrorsNameTheNodeAndOperator) {
  for (const auto& c : read_cases(FIXTURES)) {
    if (!c.value("bad", false)) continue;
    auto r =
        Network::load(read_bytes(FIXTURES + "/bad/" + c["name"].get<std::string>() + ".onnx"), options_of(c));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("node '", 0), 0u) << r.error().message();
  }
}

TEST(Load, ReportsFrameShapesAndTimeAxes) {
  auto net = Network::load(model("composed_encoder"), options_for("composed_encoder"));
  ASSERT_TRUE(net.ok()) << net.error().chain();
  const auto& in = net.value()->inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1].shape, (std::vector<std::int64_t>{1, 2, 1, 12}));
  EXPECT_EQ(in[1].time_axis, 2);
  const auto& out = net.value()->outputs();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2].name, "emb");
  EXPECT_EQ(out[2].time_axis, 1);
  EXPECT_EQ(out[4].shape, (std::vector<std::int64_t>{1, 1, 1}));
}

struct Runner {
  std::vector<std::vector<float>> in, out;
  std::vector<std::span<const float>> ins;
  std::vector<std::span<float>> outs;
  explicit Runner(const Network& net) {
    for (const auto& i : net.inputs()) in.push_back(random_values(i.size(), 9));
    for (const auto& o : net.outputs()) out.emplace_back(o.size());
    for (auto& v : in) ins.emplace_back(v);
    for (auto& v : out) outs.emplace_back(v);
  }
};

// The model with the message of every initializer passed through `edit`; with
// `split` the initializers go into a second graph field, which protobuf merges
// into the first.
std::vector<std::byte> edit_initializers(const std::vector<std::byte>& model,
                                         const std::function<std::string(std::string_view)>& edit,
                                         bool split) {
  std::string out, moved;
  auto initializers = [&](const WireField& f, std::string& graph) {
    if (f.is_message(5)) put_message(split ? moved : graph, 5, edit(f.payload));
    else graph += f.whole;
    return true;
  };
  auto graphs = on_message(7, [&](std::string_view payload, std::string& o) {
    std::string graph;
    EXPECT_TRUE(rewrite_fields(payload, graph, initializers));
    put_message(o, 7, graph);
    return true;
  });
  EXPECT_TRUE(rewrite_fields({reinterpret_cast<const char*>(model.data()), model.size()}, out, graphs));
  if (split) put_message(out, 7, moved);
  const auto* p = reinterpret_cast<const std::byte*>(out.data());
  return {p, p + out.size()};
}

// A tensor message with its raw data (field 9) replaced by `make(raw)`; tensors
// without raw data, and small ones, stay as they are.
std::function<std::string(std::string_view)> on_large_raw(std::function<std::string(std::string_view)> make) {
  return [make](std::string_view tensor) {
    std::string out;
    std::string_view raw;
    EXPECT_TRUE(rewrite_fields(tensor, out, [&](const WireField& f, std::string& o) {
      if (f.is_message(9)) raw = f.payload;
      else o += f.whole;
      return true;
    }));
    if (raw.size() < 4096) return std::string(tensor);
    return out + make(raw);
  };
}

// Large float weights are cut out of the model before protobuf parses it; they
// must read the same in every encoding protobuf accepts, and be checked alike.
TEST(Load, WeightsReadTheSameInEveryEncoding) {
  const std::string name = "composed_df_decoder";
  const auto original = model(name);
  const auto opts = options_for(name);
  auto field = [](std::uint32_t number, std::string_view payload) {
    std::string f;
    put_message(f, number, payload);
    return f;
  };
  auto run = [&](const std::vector<std::byte>& bytes) -> std::vector<float> {
    auto net = Network::load(bytes, opts);
    if (!net) return {std::numeric_limits<float>::quiet_NaN()};
    auto state = NetworkState::create(net.value());
    Runner r(*net.value());
    std::vector<float> all;
    for (int t = 0; t < 4; ++t) {
      EXPECT_TRUE(state->run(r.ins, r.outs).ok());
      all.insert(all.end(), r.out[0].begin(), r.out[0].end());
    }
    return all;
  };
  const auto want = run(original);
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(std::isnan(want[0]));

  auto keep = [](std::string_view t) { return std::string(t); };
  const std::vector<std::pair<std::string, std::vector<std::byte>>> same = {
      {"initializers in a second graph field", edit_initializers(original, keep, true)},
      {"packed floats instead of raw data",
       edit_initializers(original, on_large_raw([&](std::string_view raw) { return field(4, raw); }), false)},
      {"raw data given twice (the last counts)",
       edit_initializers(original, on_large_raw([&](std::string_view raw) {
                           return field(9, std::string(raw.size(), '\x7f')) + field(9, raw);
                         }),
                         false)},
      {"element type given twice (the last counts)",
       edit_initializers(original, on_large_raw([&](std::string_view raw) {
                           return std::string("\x10\x0b") + "\x10\x01" + field(9, raw);  // DOUBLE, then FLOAT
                         }),
                         false)},
  };
  for (const auto& [what, bytes] : same) EXPECT_EQ(run(bytes), want) << what;

  const auto short_data = edit_initializers(
      original, on_large_raw([&](std::string_view raw) { return field(9, raw.substr(4)); }), false);
  auto r = Network::load(short_data, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("has the wrong amount of data"), std::string::npos)
      << r.error().message();
}

TEST(Run, RejectsWrongSizesAndLeavesTheStateAlone) {
  auto net = Network::load(model("composed_df_decoder"), options_for("composed_df_decoder"));
  ASSERT_TRUE(net.ok()) << net.error().chain();
  auto a = NetworkState::create(net.value());
  auto b = NetworkState::create(net.value());
  ASSERT_TRUE(a.ok() && b.ok());
  Runner r(*net.value());
  ASSERT_TRUE(a->run(r.ins, r.outs).ok());
  ASSERT_TRUE(b->run(r.ins, r.outs).ok());
  std::vector<float> short_input(r.in[1].size() - 1);
  std::vector<std::span<const float>> wrong = {r.ins[0], short_input};
  auto err = a->run(wrong, r.outs);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message().find("input 'c0'"), std::string::npos) << err.error().message();
  EXPECT_FALSE(a->run(std::span(r.ins).first(1), r.outs).ok());
  EXPECT_FALSE(a->run(r.ins, std::span(r.outs).first(0)).ok());
  // Both states have seen the same frames, so the next frame agrees exactly.
  ASSERT_TRUE(a->run(r.ins, r.outs).ok());
  const auto from_a = r.out[0];
  ASSERT_TRUE(b->run(r.ins, r.outs).ok());
  EXPECT_EQ(from_a, r.out[0]);
}

// The upsampling runs the rows of all channels end to end, a tap past a row's
// end reading the next row with a zero weight: a non-finite value there must
// not reach its neighbour's outputs.
TEST(Run, TransposedConvolutionKeepsANonFiniteValueInItsChannel) {
  const std::string name = "conv_transpose_depthwise_geometry";
  auto net = Network::load(model(name), options_for(name));
  ASSERT_TRUE(net.ok()) << net.error().chain();
  for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    Runner r(*net.value());
    auto clean = NetworkState::create(net.value());
    auto dirty = NetworkState::create(net.value());
    ASSERT_TRUE(clean.ok() && dirty.ok());
    ASSERT_TRUE(clean->run(r.ins, r.outs).ok());
    const auto want = r.out;
    r.in[0][6] = bad;  // channel 1, first column
    ASSERT_TRUE(dirty->run(r.ins, r.outs).ok());
    for (const std::size_t o : {2u, 3u}) {  // doubled, tripled: channel 0 then channel 1
      const std::size_t row = r.out[o].size() / 5;
      // Equal up to rounding: a non-finite input takes the row by row path.
      for (std::size_t j = 0; j < row; ++j)
        EXPECT_NEAR(r.out[o][j], want[o][j], 1e-6f) << o << " column " << j;
      EXPECT_FALSE(std::all_of(r.out[o].begin() + static_cast<std::ptrdiff_t>(row),
                               r.out[o].begin() + static_cast<std::ptrdiff_t>(2 * row),
                               [](float v) { return std::isfinite(v); }))
          << o;
    }
  }
}

TEST(Run, AllocatesNothingPerFrame) {
  for (const char* name : {"composed_encoder", "composed_erb_decoder", "composed_df_decoder",
                           "shape_and_broadcast", "einsum_forms", "gru_lbr0", "reduce_mask_mean"}) {
    auto net = Network::load(model(name), options_for(name));
    ASSERT_TRUE(net.ok()) << net.error().chain();
    auto state = NetworkState::create(net.value());
    ASSERT_TRUE(state.ok());
    Runner r(*net.value());
    const long before = allocations.load();
    for (int t = 0; t < 5; ++t) ASSERT_TRUE(state->run(r.ins, r.outs).ok());
    EXPECT_EQ(allocations.load() - before, 0) << name;
  }
}

TEST(Run, MaskReductionsCombineTheChannels) {
  // Two channels through the decoder; the reductions must equal the maximum
  // and mean of the unreduced rows, frame after frame.
  auto opts = options_for("composed_erb_decoder");
  for (auto& in : opts.inputs) in.shape[0] = Dim::fixed(2);
  auto plain = Network::load(model("composed_erb_decoder"), opts);
  ASSERT_TRUE(plain.ok()) << plain.error().chain();
  std::vector<NetworkState> states;
  std::vector<std::shared_ptr<const Network>> nets = {plain.value()};
  for (OutputReduction kind : {OutputReduction::Max, OutputReduction::Mean}) {
    auto o = opts;
    o.reduction = kind;
    o.reduction_channels = 2;
    auto net = Network::load(model("composed_erb_decoder"), o);
    ASSERT_TRUE(net.ok()) << net.error().chain();
    EXPECT_EQ(net.value()->outputs()[0].shape, (std::vector<std::int64_t>{1, 1, 1, 8}));
    nets.push_back(net.value());
  }
  for (const auto& n : nets) states.push_back(std::move(NetworkState::create(n).value()));
  Runner r(*plain.value());
  std::vector<float> mx(8), mean(8);
  std::vector<std::span<float>> out_max = {mx}, out_mean = {mean};
  for (int t = 0; t < 4; ++t) {
    for (auto& v : r.in)
      for (auto& x : v) x = std::sin(x * 3.0f + static_cast<float>(t));
    ASSERT_TRUE(states[0].run(r.ins, r.outs).ok());
    ASSERT_TRUE(states[1].run(r.ins, out_max).ok());
    ASSERT_TRUE(states[2].run(r.ins, out_mean).ok());
    const auto& rows = r.out[0];
    for (std::size_t j = 0; j < 8; ++j) {
      EXPECT_FLOAT_EQ(mx[j], std::max(rows[j], rows[8 + j]));
      EXPECT_NEAR(mean[j], (rows[j] + rows[8 + j]) / 2, 1e-6);
    }
  }
}

TEST(Run, StatesOfOneNetworkAreIndependent) {
  auto net = Network::load(model("gru_lbr1"), options_for("gru_lbr1"));
  ASSERT_TRUE(net.ok()) << net.error().chain();
  auto a = NetworkState::create(net.value());
  ASSERT_TRUE(a.ok());
  Runner r(*net.value());
  ASSERT_TRUE(a->run(r.ins, r.outs).ok());
  const auto first = r.out[0];
  for (int t = 0; t < 3; ++t) ASSERT_TRUE(a->run(r.ins, r.outs).ok());
  EXPECT_NE(first, r.out[0]);  // the hidden state moved on
  auto fresh = NetworkState::create(net.value());
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->run(r.ins, r.outs).ok());
  EXPECT_EQ(first, r.out[0]);
}

}  // namespace
}  // namespace krv::onnx::test
