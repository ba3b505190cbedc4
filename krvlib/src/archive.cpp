#include "krv/archive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <sys/mman.h>

#include <archive.h>
#include <archive_entry.h>

#include "krv/log.h"
#include "text.h"

namespace krv {

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

Error reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "unknown archive error");
}

std::string_view last_component(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

bool is_gzip(archive* a) {
  for (int i = 0; i < archive_filter_count(a); ++i) {
    if (archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP) return true;
  }
  return false;
}

// Fresh memory costs more in page faults than in copying: on a virtual
// machine, reading the built-in archive (11 MB inflated) took about 85 ms into
// 4 KiB pages and 52 ms into 2 MiB ones. Large members therefore go into a
// mapping aligned to 2 MiB and offered to the kernel's transparent huge pages
// (it may decline; the bytes are the same either way). Zero-filled.
class MappedBytes {
 public:
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

  static std::shared_ptr<MappedBytes> create(std::size_t capacity) {
    const std::size_t length = (capacity + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE + HUGE_PAGE;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    auto* base = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<std::uintptr_t>(mapping) + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1});
    (void)madvise(base, length - HUGE_PAGE, MADV_HUGEPAGE);
    return std::shared_ptr<MappedBytes>(new MappedBytes(mapping, length, base, capacity));
  }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes() { munmap(mapping_, length_); }

  unsigned char* data() const { return base_; }
  std::size_t capacity() const { return capacity_; }

 private:
  MappedBytes(void* mapping, std::size_t length, unsigned char* base, std::size_t capacity)
      : mapping_(mapping), length_(length), base_(base), capacity_(capacity) {}
  void* mapping_;
  std::size_t length_;
  unsigned char* base_;
  std::size_t capacity_;
};

// The member's data to its end, refusing to hold more than the cap in memory
// whatever its header declares. Blocks are copied straight from the reader's
// buffer; a sparse member's holes read as zeros.
Result<MemberBytes> read_member(archive* a, archive_entry* entry, std::string_view path) {
  auto too_large = [&] {
    return Error("Model tar entry " + quoted(path) + " is larger than " +
                 std::to_string(ModelArchive::MAX_MEMBER_BYTES) + " bytes");
  };
  auto damaged = [&] { return Error("Model tar entry " + quoted(path) + " is damaged"); };
  std::size_t declared = 0;
  if (archive_entry_size_is_set(entry) != 0) {
    const la_int64_t size = archive_entry_size(entry);
    if (size > 0 && static_cast<std::uint64_t>(size) > ModelArchive::MAX_MEMBER_BYTES) return too_large();
    if (size > 0) declared = static_cast<std::size_t>(size);
  }
  // The reader delivers no more than the header declares, and a mapping costs
  // no memory until written: a size that lies costs nothing.
  const auto mapped = declared >= MappedBytes::HUGE_PAGE / 2 ? MappedBytes::create(declared) : nullptr;
  std::vector<unsigned char> data;
  // Reserve no more than a little up front: the declared size may lie.
  if (!mapped) data.reserve(std::min(declared, std::size_t{16} << 20));
  std::size_t size = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t n = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &n, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return reader_error(a);
    if (offset < 0 || static_cast<std::uint64_t>(offset) < size) return damaged();
    const auto at = static_cast<std::uint64_t>(offset);
    if (at > ModelArchive::MAX_MEMBER_BYTES || n > ModelArchive::MAX_MEMBER_BYTES - at) return too_large();
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (mapped) {
      if (at + n > mapped->capacity()) return damaged();
      std::memcpy(mapped->data() + at, bytes, n);
    } else {
      data.resize(static_cast<std::size_t>(at));
      data.insert(data.end(), bytes, bytes + n);
    }
    size = static_cast<std::size_t>(at) + n;
  }
  if (!mapped) return MemberBytes(std::move(data));
  return MemberBytes(mapped, {mapped->data(), size});
}

}  // namespace

bool operator==(const MemberBytes& a, const MemberBytes& b) {
  return a.same_buffer(b) || std::ranges::equal(a.span(), b.span());
}

Result<ModelArchive> ModelArchive::read(std::span<const unsigned char> bytes) {
  Reader reader(archive_read_new());
  if (!reader) return Error("Could not extract models from tar file.", Error("out of memory"));
  archive* a = reader.get();
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK) {
    return Error("Could not extract models from tar file.", reader_error(a));
  }
  // Opening already reads the first bytes to recognise gzip and tar, which is
  // seeking the first member.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Error("Could not open model tar entry.", reader_error(a));
  }

  ModelArchive out;
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF && !first) break;
    if (status < ARCHIVE_WARN && status != ARCHIVE_EOF) return Error("Could not open model tar entry.", reader_error(a));
    // A plain tar (or anything else) is not a model archive.
    if (first && !is_gzip(a)) return Error("Could not open model tar entry.", Error("not gzip data"));
    if (status == ARCHIVE_EOF) break;

    const char* raw_path = archive_entry_pathname_utf8(entry);
    if (raw_path == nullptr) raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return Error("Could not decode the path of a model tar entry");
    const std::string path(raw_path);
    const std::string_view name = last_component(path);

    // Links, directories and devices carry no member data of their own.
    const bool regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    MemberBytes* network = nullptr;
    if (regular && name == "enc.onnx") network = &out.encoder_onnx;
    if (regular && name == "erb_dec.onnx") network = &out.erb_decoder_onnx;
    if (regular && name == "df_dec.onnx") network = &out.df_decoder_onnx;

    if (network != nullptr) {
      auto data = read_member(a, entry, path);
      if (!data) return data.take_error();
      *network = std::move(data.value());
    } else if (regular && name == "config.ini") {
      auto data = read_member(a, entry, path);
      if (!data) return data.take_error();
      auto config = IniDocument::parse({reinterpret_cast<const char*>(data->data()), data->size()});
      if (!config) return Error("Could not load config from tar file.", config.take_error());
      out.config = std::move(config.value());
    } else if (regular && name == "version.txt") {
      auto data = read_member(a, entry, path);
      if (!data) return data.take_error();
      const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
      if (!is_utf8(text)) return Error("Could not read version.txt");
      log().info("Loading model with id: {}", text);
    } else {
      log().warn("Found non-matching item in model tar file: {}", quoted(path));
    }
  }
  return out;
}

}  // namespace krv
