// One engine turn in passthrough at 48 kHz with 480-sample blocks, the two
// audio callbacks per frame, and one hop through the resampler beside the
// linear interpolation it replaced.
//   build/bench/engine_bench
#include <benchmark/benchmark.h>

#include "audio/engine.h"
#include "audio/testing/fake_host.h"

namespace calvane::audio {
namespace {

using namespace std::chrono_literals;

struct NullChannel : MeterChannel {
  bool send(ChannelMessage) override { return true; }
};

// A block arrives, the engine turns (with the meter every 33 ms and the
// statistics every 2 s, as in real time), the output device takes a block.
void BM_EngineTurnPassthrough(benchmark::State& state) {
  auto host = std::make_shared<testing::FakeHost>();
  host->devices_spec = {testing::fake_input("Mic", 1), testing::fake_output("Out", 2)};
  auto devs = host->devices().value();
  auto flags = std::make_shared<EngineFlags>(true);
  auto streams = open_streams(*devs[0], *devs[1], std::shared_ptr<WakeToken>(flags, &flags->wake));
  EngineLoop loop(std::move(streams).value(), flags,
                  EngineServices{host, &dsp::Denoiser::create, [](std::string_view) {}, {}});
  loop.attach_meter(MeterSender::start(std::make_shared<NullChannel>()));
  loop.start_denoiser();
  EngineLoop::Clock::time_point now{};
  loop.start_timers(now);
  auto input = host->stream(Direction::input);
  auto output = host->stream(Direction::output);
  std::vector<float> in_block(480), out_block(2 * 480);
  for (std::size_t i = 0; i < in_block.size(); ++i) in_block[i] = 0.001f * static_cast<float>(i % 100);
  for (auto _ : state) {
    input->deliver(in_block);
    now += 10ms;
    loop.turn(now);
    output->render(out_block);
    benchmark::DoNotOptimize(out_block.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
  loop.shutdown();
}
BENCHMARK(BM_EngineTurnPassthrough);

void BM_InputCallback(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  constexpr std::size_t BLOCKS = 1024;  // drained outside the timing once per BLOCKS calls
  SampleRing ring = make_sample_ring(480 * BLOCKS);
  Counters counters;
  WakeToken wake;
  std::vector<float> block(480 * channels, 0.25f);
  float x;
  std::size_t calls = 0;
  for (auto _ : state) {
    input_callback(block, channels, ring.producer, counters, wake);
    if (++calls % BLOCKS == 0) {
      state.PauseTiming();
      while (ring.consumer.pop(x)) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_InputCallback)->Arg(1)->Arg(2);

void BM_OutputCallback(benchmark::State& state) {
  const auto channels = static_cast<std::uint16_t>(state.range(0));
  SampleRing ring = make_sample_ring(9600);
  Counters counters;
  std::vector<float> block(480 * channels);
  std::vector<float> fill(480, 0.5f);
  for (auto _ : state) {
    ring.producer.push(fill);
    output_callback(block, channels, ring.consumer, counters);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_OutputCallback)->Arg(2)->Arg(6);

// One 10 ms hop of input at a rate (in Hz) through the resampler to 48 kHz,
// with the step trimmed as the drift control does.
void BM_ResampleHop(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  Resampler r(rate, MODEL_RATE);
  r.correct_drift(2900, 2880.0f);
  std::vector<float> batch;
  batch.reserve(4096);
  const std::size_t hop = rate / 100;
  std::size_t t = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < hop; ++i, ++t) r.append(0.001f * static_cast<float>(t % 100));
    r.run(batch);
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(hop));
}
BENCHMARK(BM_ResampleHop)->Arg(48000)->Arg(44100);

// The linear interpolation the resampler had before, for comparison.
void BM_ResampleHopLinear(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const float step = static_cast<float>(rate) / static_cast<float>(MODEL_RATE) * (1.0f + 0.00004f);
  std::vector<float> pending, batch;
  pending.reserve(PENDING_LIMIT);
  batch.reserve(4096);
  const std::size_t hop = rate / 100;
  std::size_t t = 0;
  float phase = 0.0f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < hop; ++i, ++t) pending.push_back(0.001f * static_cast<float>(t % 100));
    batch.clear();
    const std::size_t n = pending.size();
    std::size_t i = 0;
    for (;;) {
      i = static_cast<std::size_t>(phase);
      if (i + 1 >= n) break;
      const float f = phase - static_cast<float>(i);
      batch.push_back((1.0f - f) * pending[i] + f * pending[i + 1]);
      phase += step;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)));
    phase -= static_cast<float>(std::min(i, n));
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(hop));
}
BENCHMARK(BM_ResampleHopLinear)->Arg(48000)->Arg(44100);

}  // namespace
}  // namespace calvane::audio
