// Builds small model archives in memory for tests, the benchmark and the fuzz
// seeds: a tar (PAX or plain ustar) of the given members, gzip-compressed or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krv::testing {

using Bytes = std::vector<unsigned char>;

struct Member {
  enum class Kind { File, Directory, Symlink, Hardlink, Fifo };
  std::string path;
  std::string data;  // file contents, or the target of a link
  Kind kind = Kind::File;
};

struct ArchiveOptions {
  bool gzip = true;
  bool pax = true;  // PAX headers before each member (a sub-second modification time)
};

Bytes make_archive(const std::vector<Member>& members, ArchiveOptions options = {});

// Bytes gzip-compressed as a single stream.
Bytes gzip(const Bytes& data);

// A model archive with the fixture config and small stand-in network members.
Bytes make_model_archive(const std::string& config_text);

// The fixture config.ini.
std::string fixture_config();

}  // namespace krv::testing
