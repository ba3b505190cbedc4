// The page's files, Brotli-compressed at build time and linked into the
// program; served from memory, never from disk.
//
// Bundle layout (little-endian): "CVAB", u32 count, then per file:
// u32 path length, path bytes, u32 decoded size, u32 stored size, stored bytes.
//
// Threads: a parsed bundle is read-only; any thread may look files up and
// decode them at once.

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "krv/result.h"

namespace calvane::shell {

struct Asset {
  std::string_view path;                  // "/index.html"
  std::span<const unsigned char> brotli;  // stored bytes
  std::uint32_t size = 0;                 // decoded size
};

class AssetBundle {
 public:
  AssetBundle() = default;
  // The bytes must outlive the bundle (they are the program's own image).
  static krv::Result<AssetBundle> parse(std::span<const unsigned char> bytes);

  const Asset* find(std::string_view path) const;
  // The file answering a request path: the path itself, then path + ".html",
  // path + "/index.html", and finally "/index.html". Null only when the bundle
  // has no /index.html either.
  const Asset* resolve(std::string_view request_path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string_view, Asset, std::less<>> files_;
};

krv::Result<std::string> decode(const Asset& asset);

// "text/html; charset=utf-8", "font/woff2", ... by extension; unknown ones are
// served as application/octet-stream.
std::string_view content_type(std::string_view path);

}  // namespace calvane::shell
