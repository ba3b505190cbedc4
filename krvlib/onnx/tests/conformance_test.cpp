// Streaming runs against ONNX Runtime running each graph over the whole
// sequence (reference outputs written by fixtures/reference.mjs before this
// test runs).
#include <gtest/gtest.h>

#include <cmath>

#include "harness.h"

namespace krv::onnx::test {
namespace {

const std::string FIXTURES = KRV_ONNX_FIXTURES;
const std::string REFERENCE = KRV_ONNX_REFERENCE;

// A set of graphs: their cases file, where the models are, where the
// reference outputs are.
struct CaseSet {
  std::string cases, models, reference;
};

const std::map<std::string, CaseSet>& sets() {
  static const std::map<std::string, CaseSet> all = {
      // One graph per operator and small graphs shaped like the model's networks.
      {"small", {FIXTURES + "/cases.json", FIXTURES + "/models", REFERENCE + "/small"}},
      // Random-weight networks of the model's contracts and size, 100 frames.
      {"contract", {FIXTURES + "/contract_cases.json", KRV_ONNX_CONTRACT_MODELS, REFERENCE + "/contract"}},
      // The model's own three networks from the built-in archive, 100 frames.
      {"korvalin", {FIXTURES + "/contract_cases.json", KRV_ONNX_ARCHIVE_MODELS, REFERENCE + "/korvalin"}},
  };
  return all;
}

nlohmann::json read_json(const std::string& path) {
  std::ifstream f(path);
  return nlohmann::json::parse(f);
}

std::vector<std::string> good_cases() {
  std::vector<std::string> names;
  for (const auto& [set, where] : sets())
    for (const auto& c : read_json(where.cases))
      if (!c.value("bad", false)) names.push_back(set + "_" + c["name"].get<std::string>());
  return names;
}

// Float32 sums in a different order than the reference differ by a few ulps of
// the largest partial sum, not of the result: an element near zero after
// cancellation can be off by far more than 1e-4 of itself. So the bound is
// 1e-4 relative to the element, with a floor of 1e-4 of the tensor's RMS.
void expect_close(const Seq& got, const Seq& want, const std::string& what, double bound = 1e-4) {
  ASSERT_EQ(got.data.size(), want.data.size()) << what;
  double sq = 0;
  for (float v : want.data) sq += double(v) * v;
  const double rms = std::sqrt(sq / static_cast<double>(std::max<std::size_t>(1, want.data.size())));
  double worst = 0;
  std::size_t at = 0;
  for (std::size_t k = 0; k < got.data.size(); ++k) {
    const double err =
        std::fabs(double(got.data[k]) - want.data[k]) / (std::fabs(want.data[k]) + rms + 1e-30);
    if (!(err <= worst)) {
      worst = err;
      at = k;
    }
  }
  ::testing::Test::RecordProperty("worst_error_" + what, std::to_string(worst));
  EXPECT_LE(worst, bound) << what << ": element " << at << " is " << got.data[at] << ", reference "
                          << want.data[at];
}

class Conformance : public ::testing::TestWithParam<std::string> {};

void check_case(const std::string& param, WeightFormat format, double bound) {
  const std::string set = param.substr(0, param.find('_'));
  const std::string name = param.substr(set.size() + 1);
  const CaseSet& where = sets().at(set);
  nlohmann::json c;
  for (const auto& candidate : read_json(where.cases))
    if (candidate["name"] == name) c = candidate;
  const auto bytes = read_bytes(where.models + "/" + name + ".onnx");
  ASSERT_FALSE(bytes.empty()) << where.models << "/" << name << ".onnx";
  auto options = options_of(c);
  options.weight_format = format;
  auto net = Network::load(bytes, options);
  ASSERT_TRUE(net.ok()) << net.error().chain();
  auto state = NetworkState::create(net.value());
  ASSERT_TRUE(state.ok()) << state.error().chain();
  std::vector<std::string> order;
  auto ref = read_reference(where.reference + "/" + name + ".bin", &order);
  ASSERT_EQ(order.size(), c["inputs"].size() + c["outputs"].size()) << "reference missing";
  std::vector<Seq> ins, outs;
  for (std::size_t k = 0; k < order.size(); ++k)
    (k < c["inputs"].size() ? ins : outs).push_back(ref[order[k]]);
  auto got = run_frames(state.value(), ins, outs, c["frames"].get<std::int64_t>());
  ASSERT_TRUE(got.ok()) << got.error().chain();
  for (std::size_t k = 0; k < outs.size(); ++k)
    expect_close(got.value()[k], outs[k], order[c["inputs"].size() + k], bound);
}

TEST_P(Conformance, FrameByFrameEqualsWholeSequence) { check_case(GetParam(), WeightFormat::Float32, 1e-4); }

// Weights rounded to half precision move each product by up to 2^-11 (5e-4)
// of itself; over a layer those errors are independent and partly cancel, and
// they compound through the layers and the recurrence. Measured worst case on
// these graphs is about 1.2e-3; the bound leaves a factor of four.
TEST_P(Conformance, HalfPrecisionWeightsStayClose) { check_case(GetParam(), WeightFormat::Half, 5e-3); }

// 8-bit weights round each to within 1/254 of its column's largest, about 32
// times the half-precision step for typical weights, and flat rows of
// activations are rounded to 8 bits too; the same averaging and compounding
// apply. Measured worst case on the random-weight networks: about 0.05. The
// built-in networks ship with their matrices already on the 8-bit grid (the
// export rounds them as the loader does), so only the activations' rounding
// shows there: 0.04 on the encoder's embedding, whose recurrence compounds
// it; the weights' rounding of a trained model is scored by its evaluation.
TEST_P(Conformance, EightBitWeightsStayClose) { check_case(GetParam(), WeightFormat::Int8, 0.1); }

INSTANTIATE_TEST_SUITE_P(Graphs, Conformance, ::testing::ValuesIn(good_cases()),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace krv::onnx::test
