// The page files as the build compiles them in (the test page under page/)
// and as the shell finds and serves them.
#include <gtest/gtest.h>

#include <embedded/test_page_bundle.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shell/assets.h"

namespace calvane::shell {
namespace {

// Binary mode keeps the bytes as they are on disk, so the comparison with decoded text is exact. A
// file that cannot be opened reads as an empty string.
std::string source_file(const std::string& path) {
  std::ifstream in(std::string(CALVANE_TEST_PAGE_DIR) + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetBundle, EveryFileReadsAsItsSource) {
  const auto bundle = embedded::test_page_bundle();
  EXPECT_EQ(bundle.size(), 5u);
  for (const char* path :
       {"/index.html", "/about.html", "/docs/index.html", "/assets/app-test.js", "/assets/style-test.css"}) {
    auto data = bundle.read(path);
    ASSERT_TRUE(data.ok()) << path;
    const auto bytes = data.value().bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), source_file(path)) << path;
  }
  EXPECT_FALSE(bundle.read("/missing.html").ok());
  EXPECT_FALSE(AssetBundle().read("/index.html").ok());
}

TEST(AssetBundle, RequestPathsFallBackToThePage) {
  const auto bundle = embedded::test_page_bundle();
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/app-test.js", "/assets/app-test.js"},
      {"/about", "/about.html"},      // path + ".html"
      {"/docs", "/docs/index.html"},  // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/assets/", "/index.html"},  // a folder is no file
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},  // no such file: the page itself
      {"/assets/missing.js", "/index.html"},
      {"/../index.html", "/index.html"},  // never names anything outside the bundle
      {"/ABOUT.html", "/index.html"},     // paths are case-sensitive
  };
  for (const auto& [request, served] : cases) {
    const auto path = bundle.resolve(request);
    ASSERT_TRUE(path) << request;
    EXPECT_EQ(*path, served) << request;
  }
  EXPECT_FALSE(AssetBundle().resolve("/"));
}

TEST(AssetBundle, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-CJmMt-in.js", "text/javascript; charset=utf-8"},
      {"/assets/index-DBV7_B9n.css", "text/css; charset=utf-8"},
      {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "font/woff2"},
      {"/icon.SVG", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/assets.d/README", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
  };
  // "/icon.SVG" checks that the extension's case is ignored, "/assets.d/README" that a dot in a
  // directory name does not start an extension.
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

}  // namespace
}  // namespace calvane::shell
