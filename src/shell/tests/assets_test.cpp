// The page bundle as the build packs it (the test page under page/) and as the
// shell reads and serves it.
#include <gtest/gtest.h>

#include <embedded/test_page_bundle.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace calvane::shell {
namespace {

// Binary mode keeps the bytes as they are on disk, so the comparison with decoded text is exact. A
// file that cannot be opened reads as an empty string.
std::string source_file(const std::string& path) {
  std::ifstream in(std::string(CALVANE_TEST_PAGE_DIR) + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

AssetBundle test_bundle() {
  auto bundle = AssetBundle::parse(embedded::test_page_bundle());
  EXPECT_TRUE(bundle.ok()) << bundle.error().message();
  return std::move(bundle.value());
}

TEST(AssetBundle, EveryFileDecodesToItsSource) {
  const auto bundle = test_bundle();
  // The count catches files packed beyond the five listed below, which the loop alone would not
  // notice.
  EXPECT_EQ(bundle.size(), 5u);
  for (const char* path :
       {"/index.html", "/about.html", "/docs/index.html", "/assets/app-test.js", "/assets/style-test.css"}) {
    const Asset* asset = bundle.find(path);
    ASSERT_NE(asset, nullptr) << path;
    // Brotli can make tiny or incompressible input a few bytes larger, hence the allowance of 16.
    EXPECT_LT(asset->brotli.size(), asset->size + 16u) << path;
    auto text = decode(*asset);
    ASSERT_TRUE(text.ok()) << path;
    EXPECT_EQ(text.value(), source_file(path)) << path;
  }
}

TEST(AssetBundle, RequestPathsFallBackToThePage) {
  const auto bundle = test_bundle();
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/app-test.js", "/assets/app-test.js"},
      {"/about", "/about.html"},      // path + ".html"
      {"/docs", "/docs/index.html"},  // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},  // no such file: the page itself
      {"/assets/missing.js", "/index.html"},
      {"/../index.html", "/index.html"},  // never names anything outside the bundle
      {"/ABOUT.html", "/index.html"},     // paths are case-sensitive
  };
  for (const auto& [request, served] : cases) {
    const Asset* asset = bundle.resolve(request);
    // Unlike find(), resolve() falls back to the page, so null is a failure here even for a
    // request that names no file.
    ASSERT_NE(asset, nullptr) << request;
    EXPECT_EQ(asset->path, served) << request;
  }
}

TEST(AssetBundle, DamagedBundlesAreErrorsNotCrashes) {
  const auto bytes = embedded::test_page_bundle();
  const std::vector<unsigned char> whole(bytes.begin(), bytes.end());
  const auto parse = [](std::vector<unsigned char> b) { return AssetBundle::parse(b).ok(); };

  EXPECT_FALSE(parse({}));
  EXPECT_FALSE(parse({'C', 'V', 'A', 'X', 0, 0, 0, 0}));
  EXPECT_TRUE(parse({'C', 'V', 'A', 'B', 0, 0, 0, 0}));
  // Two cuts fall near the start, one halfway and one a single byte before the end: a truncated
  // bundle must not parse, however little is lacking.
  for (std::size_t cut : {std::size_t{5}, std::size_t{12}, whole.size() / 2, whole.size() - 1}) {
    EXPECT_FALSE(parse({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)})) << cut;
  }
  auto longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(parse(longer));
}

TEST(AssetBundle, CorruptCompressedDataFailsToDecode) {
  const auto bundle = test_bundle();
  const Asset* page = bundle.find("/index.html");
  ASSERT_NE(page, nullptr);
  // The damage is done to a copy; the page's own data stays intact for wrong_size below, where
  // only the size may be at fault.
  std::vector<unsigned char> damaged(page->brotli.begin(), page->brotli.end());
  // The first third stays intact and every seventh byte after it is changed, so decoding starts on
  // good data and meets the damage later.
  for (std::size_t i = damaged.size() / 3; i < damaged.size(); i += 7) damaged[i] ^= 0x5a;
  Asset broken = *page;
  broken.brotli = damaged;
  EXPECT_FALSE(decode(broken).ok());
  Asset wrong_size = *page;
  // The data still decodes, but to one byte fewer than the size now claims, and that must count as
  // a failure too.
  wrong_size.size += 1;
  EXPECT_FALSE(decode(wrong_size).ok());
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
