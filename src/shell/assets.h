// The page's files, compiled into the program as a GLib resource bundle at
// build time (calvane_asset_bundle in CMake: text zlib-compressed, fonts and
// images as they are) and served from memory, never from disk.
//
// Threads: a bundle is read-only; any thread may look files up and read them
// at once.

#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "krv/result.h"

// GLib's own declaration, so that this header needs no GLib headers.
typedef struct _GResource GResource;  // NOLINT(modernize-use-using,bugprone-reserved-identifier)

namespace calvane::shell {

// One file's bytes, valid while this lives.
class AssetData {
 public:
  AssetData(std::shared_ptr<const void> owner, std::span<const unsigned char> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  std::span<const unsigned char> bytes() const { return bytes_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const unsigned char> bytes_;
};

class AssetBundle {
 public:
  AssetBundle() = default;
  // The files under `root` ("/calvane/page_bundle") of a resource that lives
  // as long as the program (it is part of its image).
  AssetBundle(GResource* resource, std::string root) : resource_(resource), root_(std::move(root)) {}

  bool contains(std::string_view path) const;
  // The path of the file answering a request path: the path itself, then
  // path + ".html", path + "/index.html", and finally "/index.html". None only
  // when the bundle has no /index.html either.
  std::optional<std::string> resolve(std::string_view request_path) const;
  // The file's bytes, decompressed.
  krv::Result<AssetData> read(std::string_view path) const;
  std::size_t size() const;

 private:
  std::string resource_path(std::string_view path) const;

  GResource* resource_ = nullptr;
  std::string root_;
};

// "text/html; charset=utf-8", "font/woff2", ... by extension; unknown ones are
// served as application/octet-stream.
std::string_view content_type(std::string_view path);

}  // namespace calvane::shell
