// Runs the front end over raw float32 audio and writes every intermediate the
// Python reference must reproduce: per hop the spectrum, ERB features, complex
// features, and the synthesis of the spectrum after the given band gains.
//
// features_dump SR FFT HOP NB_ERB MIN_NB_FREQS NB_DF ALPHA AUDIO GAINS OUT_DIR
// AUDIO holds float32 samples (whole hops), GAINS NB_ERB float32 values per hop;
// OUT_DIR receives spec.f32, erb.f32, cspec.f32 and synth.f32.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "krv/spectral.h"

namespace {

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size() * sizeof(float)),
            reinterpret_cast<char*>(out.data()));
  return out;
}

void write(std::ofstream& out, const void* data, std::size_t bytes) {
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::cerr << "usage: features_dump SR FFT HOP NB_ERB MIN_NB_FREQS NB_DF ALPHA AUDIO GAINS OUT_DIR\n";
    return 2;
  }
  auto size = [&](int i) { return static_cast<std::size_t>(std::stoul(argv[i])); };
  const std::size_t hop = size(3), nb_erb = size(4), nb_df = size(6);
  const float alpha = std::stof(argv[7]);
  auto state = krv::SpectralState::create(size(1), size(2), hop, nb_erb, size(5));
  if (!state) {
    std::cerr << state.error().chain() << "\n";
    return 1;
  }
  krv::SpectralState& s = state.value();
  s.init_erb_norm_state();
  s.init_spec_norm_state(nb_df);

  const std::vector<float> audio = read_floats(argv[8]);
  const std::vector<float> gains = read_floats(argv[9]);
  const std::string dir = argv[10];
  std::ofstream spec_out(dir + "/spec.f32", std::ios::binary), erb_out(dir + "/erb.f32", std::ios::binary),
      cspec_out(dir + "/cspec.f32", std::ios::binary), synth_out(dir + "/synth.f32", std::ios::binary);

  std::vector<krv::Complex> spectrum(s.freq_bins()), cspec(nb_df);
  std::vector<float> erb(nb_erb), out(hop);
  for (std::size_t t = 0; (t + 1) * hop <= audio.size() && (t + 1) * nb_erb <= gains.size(); ++t) {
    bool ok = s.analysis({audio.data() + t * hop, hop}, spectrum).ok();
    ok = ok && s.feat_erb(spectrum, alpha, erb).ok();
    ok = ok && s.feat_spec(spectrum, alpha, cspec).ok();
    write(spec_out, spectrum.data(), spectrum.size() * sizeof(krv::Complex));
    ok = ok && krv::apply_band_gains(spectrum, {gains.data() + t * nb_erb, nb_erb}, s.erb_widths()).ok();
    ok = ok && s.synthesis(spectrum, out).ok();
    if (!ok) {
      std::cerr << "hop " << t << " failed\n";
      return 1;
    }
    write(erb_out, erb.data(), erb.size() * sizeof(float));
    write(cspec_out, cspec.data(), cspec.size() * sizeof(krv::Complex));
    write(synth_out, out.data(), out.size() * sizeof(float));
  }
  return 0;
}
