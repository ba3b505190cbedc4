// Feeds hostile bytes to the archive reader and the parameter reader. The
// first byte picks the layer the rest reaches, so that mutations are not all
// spent on gzip checksums:
//   0: the rest is an archive as shipped (gzip + tar);
//   1: the rest is a tar, gzip-compressed here before reading;
//   2: the rest is config text, parsed and read as model parameters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "krv/archive.h"
#include "krv/params.h"

namespace {

std::vector<unsigned char> gzip(std::span<const unsigned char> data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Parameters that pass the reader are ones a model can be sized from.
void read_params(const krv::IniDocument& config) {
  auto params = krv::ModelParams::read(config);
  if (!params.ok()) return;
  const krv::ModelParams& p = params.value();
  const bool sane = p.freq_bins == p.fft_size / 2 + 1 && p.sr >= 8000 && p.sr <= 192000 && p.hop_size >= 1 &&
                    p.fft_size >= 2 * p.hop_size && p.fft_size <= 16384 && p.nb_erb >= 4 &&
                    p.nb_erb * p.min_nb_erb_freqs <= p.freq_bins && p.nb_df >= 1 && p.nb_df <= p.freq_bins &&
                    p.df_order >= 1 && p.df_order <= 64 && p.lookahead <= 64 && p.conv_ch >= 1 &&
                    p.conv_ch <= 4096 && p.norm_alpha >= 0.0F && p.norm_alpha < 1.0F;
  if (!sane) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      const std::vector<unsigned char> packed = data[0] % 3 == 1 ? gzip(rest) : std::vector<unsigned char>();
      auto archive =
          krv::ModelArchive::read(data[0] % 3 == 1 ? std::span<const unsigned char>(packed) : rest);
      if (archive.ok()) read_params(archive->config);
      break;
    }
    default: {
      auto config = krv::IniDocument::parse({reinterpret_cast<const char*>(rest.data()), rest.size()});
      if (config.ok()) read_params(config.value());
    }
  }
  return 0;
}
