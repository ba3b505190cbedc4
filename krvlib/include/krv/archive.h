// The model archive: a gzip-compressed tar holding the three networks (ONNX)
// and config.ini, read wholly into memory. Nothing is ever written to disk.
//
// Threads: an archive is a plain value owning its bytes; any thread may read
// one, and several may read the embedded archive at once.

#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "krv/ini.h"
#include "krv/result.h"

namespace krv {

// A member's bytes, immutable and shared: copying an archive copies no member
// data, and a cache can tell the very same buffer apart from equal contents.
class MemberBytes {
 public:
  MemberBytes() = default;
  // Takes the bytes over (implicit: a member is given as its bytes).
  MemberBytes(std::vector<unsigned char> bytes)  // NOLINT(google-explicit-constructor)
      : MemberBytes(std::make_shared<const std::vector<unsigned char>>(std::move(bytes))) {}
  // Bytes that `owner` keeps alive and nobody changes any more.
  MemberBytes(std::shared_ptr<const void> owner, std::span<const unsigned char> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::span<const unsigned char> span() const { return bytes_; }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // `size` bytes from `offset` on, kept alive by the same owner.
  MemberBytes part(std::size_t offset, std::size_t size) const {
    return {owner_, bytes_.subspan(offset, size)};
  }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  // Both hold the one buffer (so equal contents without reading them).
  bool same_buffer(const MemberBytes& other) const {
    return bytes_.data() == other.bytes_.data() && bytes_.size() == other.bytes_.size();
  }
  // Equal contents.
  friend bool operator==(const MemberBytes& a, const MemberBytes& b);

 private:
  explicit MemberBytes(const std::shared_ptr<const std::vector<unsigned char>>& bytes)
      : owner_(bytes), bytes_(*bytes) {}
  std::shared_ptr<const void> owner_;
  std::span<const unsigned char> bytes_;
};

struct ModelArchive {
  IniDocument config;            // config.ini; empty when the archive has none
  MemberBytes encoder_onnx;      // enc.onnx; empty when absent
  MemberBytes erb_decoder_onnx;  // erb_dec.onnx; empty when absent
  MemberBytes df_decoder_onnx;   // df_dec.onnx; empty when absent

  // Members are matched by the last component of their path ('/' or '\'
  // separated); only regular files are members. Missing members are not an
  // error here (building the model reports them). Each member read into memory
  // is capped at MAX_MEMBER_BYTES, the inflated archive at MAX_ARCHIVE_BYTES.
  // The buffer is only read; the networks may share one buffer with the rest
  // of the inflated archive.
  static Result<ModelArchive> read(std::span<const unsigned char> bytes);

  // An archive file from anywhere: only a regular file of at most
  // MAX_ARCHIVE_BYTES is read (a folder, a device such as /dev/zero or a pipe
  // is refused before reading), then as read() does. Errors begin with the path.
  static Result<ModelArchive> read_file(const std::string& path);

  // The archive built into the program image. It cannot change while the
  // program runs, so it is inflated on the first call only; every call returns
  // the same member buffers. Thread-safe.
  static Result<ModelArchive> embedded();

  static constexpr std::size_t MAX_MEMBER_BYTES = std::size_t{256} << 20;
  static constexpr std::size_t MAX_ARCHIVE_BYTES = 4 * MAX_MEMBER_BYTES;
};

}  // namespace krv
