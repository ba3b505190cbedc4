// Runs DfModel::process with the built-in archive (default tuning) over raw
// float32 mono audio and writes the enhanced audio and one lsnr per hop,
// both raw float32. For the parity test with the Python mirror.
//   krv_enhance_dump IN.f32 OUT.f32 LSNR.f32
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "krv/archive.h"
#include "krv/model.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: krv_enhance_dump IN.f32 OUT.f32 LSNR.f32\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> audio(raw.size() / sizeof(float));
  std::copy_n(raw.data(), audio.size() * sizeof(float), reinterpret_cast<char*>(audio.data()));

  auto model = krv::DfModel::create(krv::ModelArchive::embedded().value(), krv::ModelTuning{});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().chain().c_str());
    return 1;
  }
  const std::size_t hop = model->params().hop_size;
  std::vector<float> out(audio.size() / hop * hop);
  std::vector<float> lsnr;
  for (std::size_t i = 0; i < out.size(); i += hop) {
    auto r = model->process(std::span(audio).subspan(i, hop), std::span(out).subspan(i, hop));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().chain().c_str());
      return 1;
    }
    lsnr.push_back(*r);
  }
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()),
             static_cast<std::streamsize>(out.size() * sizeof(float)));
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(lsnr.data()),
             static_cast<std::streamsize>(lsnr.size() * sizeof(float)));
  return 0;
}
