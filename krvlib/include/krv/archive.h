// The model archive: a gzip-compressed tar holding the three networks (ONNX)
// and config.ini, read wholly into memory. Nothing is ever written to disk.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "krv/ini.h"
#include "krv/result.h"

namespace krv {

struct ModelArchive {
  IniDocument config;                     // config.ini; empty when the archive has none
  std::vector<unsigned char> encoder_onnx;      // enc.onnx; empty when absent
  std::vector<unsigned char> erb_decoder_onnx;  // erb_dec.onnx; empty when absent
  std::vector<unsigned char> df_decoder_onnx;   // df_dec.onnx; empty when absent

  // Members are matched by the last component of their path ('/' or '\'
  // separated); only regular files are members. Missing members are not an
  // error here (building the model reports them). Each member read into memory
  // is capped at MAX_MEMBER_BYTES. The buffer is only read.
  static Result<ModelArchive> read(std::span<const unsigned char> bytes);

  // The archive built into the program image, read anew on every call.
  static Result<ModelArchive> embedded();

  static constexpr std::size_t MAX_MEMBER_BYTES = std::size_t{256} << 20;
};

}  // namespace krv
