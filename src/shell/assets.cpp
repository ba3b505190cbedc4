/*
 * Reads a bundle of brotli-compressed files held in memory and serves them by request path. parse
 * checks the whole layout first and indexes each file without decompressing it; resolve maps a
 * request to an entry, and decode unpacks that entry on each call. The compressed data is a view
 * into the bytes given to parse, so those bytes must outlive the bundle and its assets.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>
#include <utility>

namespace calvane::shell {
namespace {

constexpr std::array<unsigned char, 4> kMagic{'C', 'V', 'A', 'B'};

// Bounds-checked cursor: pos_ never passes the end, and a failed read does not move it.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  bool u32(std::uint32_t& out) {
    if (bytes_.size() - pos_ < 4) return false;
    out = 0;
    // Little-endian, so it starts from the last byte: 01 02 00 00 reads as 513.
    for (int i = 3; i >= 0; --i) out = (out << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return true;
  }
  bool take(std::size_t n, std::span<const unsigned char>& out) {
    // Comparing with what remains, not with pos_ + n, keeps a huge length from wrapping around.
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

krv::Result<AssetBundle> AssetBundle::parse(std::span<const unsigned char> bytes) {
  Reader in(bytes);
  std::span<const unsigned char> magic;
  std::uint32_t count = 0;
  // The order matters: take must succeed before memcmp may look at four bytes.
  if (!in.take(kMagic.size(), magic) || std::memcmp(magic.data(), kMagic.data(), kMagic.size()) != 0 ||
      !in.u32(count)) {
    return krv::Error("asset bundle has no header");
  }
  AssetBundle bundle;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t path_len = 0;
    std::uint32_t stored = 0;
    Asset asset;
    std::span<const unsigned char> path;
    // Record layout: path length, path, decoded size, stored size, stored bytes. An inflated count
    // ends here too, at the first record that is not there.
    if (!in.u32(path_len) || !in.take(path_len, path) || !in.u32(asset.size) || !in.u32(stored) ||
        !in.take(stored, asset.brotli)) {
      return krv::Error("asset bundle is truncated");
    }
    asset.path = {reinterpret_cast<const char*>(path.data()), path.size()};
    // resolve looks up paths with a leading slash, so an entry without one could not be reached.
    if (asset.path.empty() || asset.path.front() != '/') {
      return krv::Error("asset bundle has a relative path");
    }
    bundle.files_.emplace(asset.path, asset);
  }
  if (!in.at_end()) return krv::Error("asset bundle has trailing bytes");
  return bundle;
}

const Asset* AssetBundle::find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

// Tries the exact path first, then page forms: "settings/" is tried as "/settings/",
// "/settings.html" and "/settings/index.html". Anything unmatched gets "/index.html", and null
// results only if the bundle lacks that as well.
const Asset* AssetBundle::resolve(std::string_view request_path) const {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (const Asset* a = find(path)) return a;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const char* suffix : {".html", "/index.html"}) {
    if (const Asset* a = find(path + suffix)) return a;
  }
  return find("/index.html");
}

krv::Result<std::string> decode(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity going in and the byte count written coming out; the check below
  // thus also rejects a stream shorter than the recorded size.
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return krv::Error("cannot decode asset " + std::string(asset.path));
  }
  return out;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must follow the last slash: "/v1.2/readme" has no extension and takes the fallback
  // type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      // Only the path's letters are lowered, so ".JS" matches but entries in kTypes must be
      // lowercase.
      if (ext.size() == e.size() && std::equal(ext.begin(), ext.end(), e.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace calvane::shell
