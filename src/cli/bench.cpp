// What the model costs on this machine: the built-in model over generated
// noisy speech-like audio, timed hop by hop, as one JSON object.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/subcommand.h"
#include "dsp/builtin_model.h"
#include "krv/archive.h"
#include "krv/model.h"
#include "krv/onnx/machine.h"

namespace calvane::cli {
namespace {

// Voiced syllables (a 120-220 Hz glottal pulse train through three formant
// resonators, 4 per second) over steady noise at about 10 dB SNR.
std::vector<float> speech_like(std::size_t n, double sr) {
  std::vector<float> out(n);
  // A fixed seed makes the signal the same for a given length and rate, so runs can be compared.
  unsigned seed = 2024;
  double phase = 0;
  std::array<double, 6> state{};
  const std::array<double, 3> formants{700, 1200, 2600};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sr;
    // The envelope is zero at both ends of a syllable and peaks in the middle: at t = 0.125 s,
    // fmod gives 0.5 and the sine is 1.
    const double syllable = std::sin(M_PI * std::fmod(t * 4.0, 1.0));
    const double pitch = 170 + 50 * std::sin(2 * M_PI * 0.7 * t);
    phase += pitch / sr;
    double pulse = 0;
    if (phase >= 1) {
      // Subtracting 1 instead of resetting to 0 keeps the fraction left over, so rounding to whole
      // samples does not make the pitch drift.
      phase -= 1;
      pulse = 1;
    }
    double voiced = 0;
    for (std::size_t f = 0; f < formants.size(); ++f) {
      const double r = 0.97;
      const double w = 2 * M_PI * formants[f] / sr;
      // A two-pole resonator: state[2f] holds the previous output and state[2f+1] the one before
      // it. The pole radius r must stay below 1 or the ringing would grow instead of dying away.
      const double y = pulse + 2 * r * std::cos(w) * state[2 * f] - r * r * state[2 * f + 1];
      // Shift the older value first; the next line overwrites state[2f].
      state[2 * f + 1] = state[2 * f];
      state[2 * f] = y;
      voiced += y / (3.0 * static_cast<double>(f + 1));
    }
    // Unsigned arithmetic wraps by definition, which this generator relies on. The top 24 bits
    // divided by 2^24 give a value in [0, 1), so the noise lies in [-0.5, 0.5) before scaling.
    seed = seed * 1664525U + 1013904223U;
    const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    out[i] = static_cast<float>(0.05 * syllable * syllable * voiced + 0.02 * noise);
  }
  return out;
}

// Takes its vector by value because it sorts it. The p99 is the nearest rank: for 150 values,
// ceil(148.5) - 1 = 148, the second largest; for 50 values it is index 49, the maximum. Empty
// input gives nulls and zero runs, which avoids a division by zero and an index below the start.
nlohmann::json stats(std::vector<double> v) {
  if (v.empty()) return {{"mean", nullptr}, {"p99", nullptr}, {"runs", 0}};
  std::sort(v.begin(), v.end());
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  const double p99 = v[std::min(
      v.size() - 1, static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1)];
  auto round2 = [](double x) { return std::round(x * 100) / 100; };
  return {{"mean", round2(mean)}, {"p99", round2(p99)}, {"runs", v.size()}};
}

// Choosing the table is the check: only the engine knows which names (short
// or full) this processor runs. Nothing runs while the line is read.
CLI::Validator kernel_table_choice() {
  // An empty string tells CLI11 that the value is accepted; other text becomes the error. A
  // successful call has already selected the table, so run_bench needs no kernel argument.
  return {[](const std::string& name) -> std::string {
            if (krv::onnx::use_kernel_table(name)) return {};
            std::string message = "this processor has no kernel table '" + name + "' (it has: ";
            const char* separator = "";
            for (const auto& t : krv::onnx::kernel_tables()) {
              message.append(separator).append(t);
              separator = ", ";
            }
            return message + ")";
          },
          ""};
}

int run_bench(double seconds) {
  using Clock = std::chrono::steady_clock;
  // Covers both unpacking the archive and building the model; the hops are timed separately.
  const auto load_start = Clock::now();
  auto archive = krv::ModelArchive::embedded();
  if (!archive) return fail(archive.error().chain());
  auto model = krv::DfModel::create(std::move(archive).value(), dsp::application_tuning());
  if (!model) return fail("cannot build the model: " + model.error().chain());
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
  // Building it again is what a device change or an engine restart costs.
  const auto reload_start = Clock::now();
  auto again = krv::ModelArchive::embedded();
  if (!again || !krv::DfModel::create(std::move(again).value(), dsp::application_tuning()))
    return fail("cannot build the model a second time");
  // The second model was a temporary of the condition above, so this time includes destroying it.
  // The first model stays alive and is the one measured below.
  const double reload_ms = std::chrono::duration<double, std::milli>(Clock::now() - reload_start).count();

  const std::size_t hop = model->params().hop_size;
  const auto sr = static_cast<double>(model->params().sr);
  // Rounds up to whole hops: at 48000 Hz with a hop of 480, 10 s gives 1000 hops and 0.001 s still
  // gives one.
  const auto hops = static_cast<std::size_t>(std::ceil(seconds * sr / static_cast<double>(hop)));
  const auto audio = speech_like(hops * hop, sr);
  std::vector<float> out(hop);
  std::vector<double> whole, front, enc, erb, df;
  // Reserving up front keeps push_back from reallocating between hops.
  for (auto* v : {&whole, &front, &enc, &erb, &df}) v->reserve(hops);
  krv::HopTimings t;
  // process() fills t through this pointer, so t must outlive the loop, and its values must be
  // read before the next hop replaces them.
  model->record_timings(&t);
  double total = 0;
  for (std::size_t h = 0; h < hops; ++h) {
    const auto start = Clock::now();
    auto r = model->process(std::span(audio).subspan(h * hop, hop), out);
    // Taken before the error check and the bookkeeping, so only process() is measured.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!r) return fail("model: " + r.error().chain());
    total += us;
    whole.push_back(us);
    front.push_back(t.front_end_us);
    // A network with no time recorded for this hop is left out rather than counted as zero. Times
    // of 0, 200 and 400 give a mean of 300 over 2 runs, not 200 over 3.
    if (t.encoder_us > 0) enc.push_back(t.encoder_us);
    if (t.erb_decoder_us > 0) erb.push_back(t.erb_decoder_us);
    if (t.df_decoder_us > 0) df.push_back(t.df_decoder_us);
  }
  // The length actually processed, after rounding up to whole hops, which may exceed the seconds
  // asked for.
  const double audio_seconds = static_cast<double>(hops * hop) / sr;
  const auto cpu = krv::onnx::cpu_info();
  auto kib = [](std::size_t bytes) { return bytes / 1024; };
  // Plain json sorts its keys, so the printed order is alphabetical rather than the order here.
  // The real-time factor is processing time over audio time: 1000 hops of 250 us over 10 s of
  // audio give 0.025, and a value below 1 is faster than real time.
  nlohmann::json j = {
      {"kernels", krv::onnx::kernel_table()},
      {"cpu",
       {{"model", cpu.model},
        {"l1d_kib", kib(cpu.l1d_bytes)},
        {"l2_kib", kib(cpu.l2_bytes)},
        {"l3_kib", kib(cpu.l3_bytes)}}},
      {"audio_seconds", audio_seconds},
      {"hops", hops},
      {"model_load_ms", std::round(load_ms * 10) / 10},
      {"model_reload_ms", std::round(reload_ms * 10) / 10},
      {"hop_us", stats(whole)},
      {"front_end_us", stats(front)},
      {"encoder_us", stats(enc)},
      {"erb_decoder_us", stats(erb)},
      {"df_decoder_us", stats(df)},
      {"real_time_factor", std::round(total / 1e6 / audio_seconds * 1e5) / 1e5},
  };
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

}  // namespace

Run add_bench(CLI::App& cli) {
  auto* command = cli.add_subcommand("bench", "measure what the noise model costs on this machine");
  // Shared because the option writes through a reference to this value during parsing, after this
  // function has returned. The returned closure holds a copy of the pointer and reads the parsed
  // value only when it runs.
  auto seconds = std::make_shared<double>(10);
  command->add_option("--seconds", *seconds, "seconds of audio to run the model over (default 10)")
      ->type_name("N")
      ->check(number_check("a number of seconds up to 3600", 0, 3600, true));
  command
      ->add_option("--kernels",
                   "run the networks with a narrower kernel table than this processor's fastest: "
                   "portable, avx2 or avx512 (also KRV_ONNX_KERNELS=NAME)")
      ->type_name("NAME")
      ->check(kernel_table_choice());
  command->footer(
      "Builds the built-in model and runs it over N seconds of generated noisy\n"
      "speech-like audio on one thread, then prints one JSON object: the kernel\n"
      "table that ran, the processor's model and cache sizes, the model load time,\n"
      "mean and 99th-percentile microseconds per hop for the front end (analysis,\n"
      "features, enhancement, synthesis), each network and the whole hop (\"runs\":\n"
      "the hops in which it ran), and the real-time factor (processing time over\n"
      "audio time).");
  return [seconds] { return run_bench(*seconds); };
}

}  // namespace calvane::cli
