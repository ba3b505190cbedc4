// Build tool: packs every file under a directory into one asset bundle (see
// assets.h), each Brotli-compressed. It runs on every build, so it skips the
// (slow, best-quality) compression when no file changed since the last run,
// and rewrites the output only when its content changes, so an unchanged page
// does not relink the program.
//
//   calvane-pack-assets OUTPUT DIR
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void put_u32(std::string& out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(const std::string& raw, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: calvane-pack-assets OUTPUT DIR\n");
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path root = argv[2];
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "calvane-pack-assets: no files under %s\n", root.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  // What the last run packed: path, size and modification time of each file.
  std::string listing;
  for (const auto& file : files) {
    listing += file.string() + '\t' + std::to_string(fs::file_size(file)) + '\t' +
               std::to_string(fs::last_write_time(file).time_since_epoch().count()) + '\n';
  }
  const fs::path manifest = output.string() + ".manifest";
  if (fs::exists(output) && fs::exists(manifest) && read_file(manifest) == listing) return 0;

  std::string bundle = "CVAB";
  put_u32(bundle, files.size());
  for (const auto& file : files) {
    const std::string path = "/" + fs::relative(file, root).generic_string();
    const std::string raw = read_file(file);
    std::string packed;
    if (!compress(raw, packed)) {
      std::fprintf(stderr, "calvane-pack-assets: cannot compress %s\n", file.c_str());
      return 1;
    }
    put_u32(bundle, path.size());
    bundle += path;
    put_u32(bundle, raw.size());
    put_u32(bundle, packed.size());
    bundle += packed;
  }

  if (!fs::exists(output) || read_file(output) != bundle) {
    fs::create_directories(output.parent_path());
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(bundle.data(), static_cast<std::streamsize>(bundle.size()));
    if (!out) return 1;
  }
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << listing;
  return 0;
}
