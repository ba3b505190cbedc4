/*
 * Answers requests for the page's files out of a GLib resource. A request path first goes through
 * resolve(), which picks an existing file by asking contains(); that result is what read() and
 * content_type() are meant to get. Paths are relative to the bundle's root and begin with a slash.
 * The bytes read() returns hold their own reference to the GLib data.
 */
#include "shell/assets.h"

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

namespace calvane::shell {

// Plain joining: the slash between root and file has to come from `path`.
std::string AssetBundle::resource_path(std::string_view path) const { return root_ + std::string(path); }

bool AssetBundle::contains(std::string_view path) const {
  // Without the leading slash the name would run into the root's last folder, so such a path
  // counts as absent.
  if (resource_ == nullptr || path.empty() || path.front() != '/') return false;
  gsize size = 0;
  guint32 flags = 0;
  return g_resource_get_info(resource_, resource_path(path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size,
                             &flags, nullptr) != FALSE;
}

// "about/" becomes "/about/", loses its last slash, then tries "/about.html" and
// "/about/index.html". A path that matches nothing, even "/missing.js", is answered with
// "/index.html".
std::optional<std::string> AssetBundle::resolve(std::string_view request_path) const {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // GLib resolves no "." or ".." in a resource path, and a folder is no file.
  if (path.back() != '/' && contains(path)) return path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const char* suffix : {".html", "/index.html"}) {
    if (contains(path + suffix)) return path + suffix;
  }
  if (contains("/index.html")) return "/index.html";
  return std::nullopt;
}

krv::Result<AssetData> AssetBundle::read(std::string_view path) const {
  if (resource_ == nullptr) return krv::Error("no page files");
  GError* error = nullptr;
  GBytes* bytes =
      g_resource_lookup_data(resource_, resource_path(path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    // The GLib message is wrapped before the GError that owns it is freed.
    krv::Error failure("cannot read asset " + std::string(path),
                       krv::Error(error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return failure;
  }
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
  // The shared_ptr takes over the reference from the lookup, so the span stays valid until the
  // last copy of the AssetData is gone.
  return AssetData(std::shared_ptr<GBytes>(bytes, g_bytes_unref), {data, size});
}

std::size_t AssetBundle::size() const {
  std::size_t count = 0;
  // Depth first from the root; folders end in '/'.
  std::vector<std::string> folders{root_ + "/"};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    char** names =
        g_resource_enumerate_children(resource_, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (names == nullptr) continue;
    for (char** name = names; *name != nullptr; ++name) {
      // `folder` ends in a slash already, and GLib marks subfolders with one, so `child` is a full
      // path that can be pushed as it is.
      const std::string child = folder + *name;
      if (child.back() == '/') folders.push_back(child);
      else ++count;
    }
    g_strfreev(names);
  }
  return count;
}

// Returns views into a static table, valid for the whole run.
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
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      // The sizes are compared first because std::equal would otherwise read past the end of `e`.
      // Only the path is lowered, so ".HTML" matches but the table must stay in lower case.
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
