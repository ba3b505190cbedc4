#include "krv/archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <libdeflate.h>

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

// Fresh memory costs more in page faults than in copying: on a virtual
// machine, reading the built-in archive (11 MB inflated) took about 85 ms into
// 4 KiB pages and 52 ms into 2 MiB ones. The inflated archive (and a member
// that must be copied, if large) therefore goes into a mapping aligned to
// 2 MiB and offered to the kernel's transparent huge pages (it may decline;
// the bytes are the same either way). Zero-filled.
class MappedBytes {
 public:
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

  static std::shared_ptr<MappedBytes> create(std::size_t capacity) {
    const std::size_t length = (capacity + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE + HUGE_PAGE;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // The extra huge page leaves room for the aligned start.
    void* aligned = mapping;
    std::size_t space = length;
    std::align(HUGE_PAGE, length - HUGE_PAGE, aligned, space);
    auto* base = static_cast<unsigned char*>(aligned);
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

// gzip's magic bytes.
bool starts_gzip(std::span<const unsigned char> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The whole tar, inflated in one pass: a whole-buffer inflater is nearly twice
// as fast as a streaming one, and the members can then be parts of the result
// instead of copies. Members follow one another as `cat a.gz b.gz` makes
// them; bytes after the last that do not start another are ignored.
Result<MemberBytes> inflate(std::span<const unsigned char> gz) {
  if (!starts_gzip(gz)) return Error("not gzip data");
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return Error("out of memory");
  // The trailer holds the inflated size (modulo 2^32) of the last member,
  // which is the whole size for an archive of one member: try that first. A
  // mapping costs nothing until written, so the second try can afford the cap.
  const std::size_t n = gz.size();
  const std::size_t trailer = n >= 4 ? std::size_t{gz[n - 4]} | std::size_t{gz[n - 3]} << 8 |
                                           std::size_t{gz[n - 2]} << 16 | std::size_t{gz[n - 1]} << 24
                                     : 0;
  for (const std::size_t capacity :
       {std::min(trailer, ModelArchive::MAX_ARCHIVE_BYTES), ModelArchive::MAX_ARCHIVE_BYTES}) {
    const auto out = MappedBytes::create(capacity);
    if (!out) return Error("out of memory");
    std::size_t read = 0;
    std::size_t written = 0;
    libdeflate_result status = LIBDEFLATE_SUCCESS;
    while (status == LIBDEFLATE_SUCCESS && starts_gzip(gz.subspan(read))) {
      std::size_t member_in = 0;
      std::size_t member_out = 0;
      status =
          libdeflate_gzip_decompress_ex(inflater.get(), gz.data() + read, n - read, out->data() + written,
                                        capacity - written, &member_in, &member_out);
      read += member_in;
      written += member_out;
    }
    if (status == LIBDEFLATE_SUCCESS) return MemberBytes(out, {out->data(), written});
    if (status != LIBDEFLATE_INSUFFICIENT_SPACE) return Error("damaged or truncated gzip data");
  }
  return Error("the archive inflates to more than " + std::to_string(ModelArchive::MAX_ARCHIVE_BYTES) +
               " bytes");
}

bool holds(const MemberBytes& whole, const void* part, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto at = reinterpret_cast<std::uintptr_t>(part);
  return at >= begin && at - begin <= whole.size() && size <= whole.size() - (at - begin);
}

struct Block {
  int status = ARCHIVE_OK;
  const void* data = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
};

Block next_block(archive* a) {
  Block b;
  b.status = archive_read_data_block(a, &b.data, &b.size, &b.offset);
  return b;
}

// The member's data to its end, refusing to hold more than the cap in memory
// whatever its header declares. A plain member comes as one block inside the
// inflated `tar` and is taken as that part of it; otherwise (a sparse member
// comes in pieces, its holes read as zeros) blocks are copied.
Result<MemberBytes> read_member(archive* a, archive_entry* entry, std::string_view path,
                                const MemberBytes& tar) {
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
  const Block first = next_block(a);
  std::vector<Block> pending{first};
  if (first.status == ARCHIVE_OK && first.offset == 0 && holds(tar, first.data, first.size)) {
    pending.push_back(next_block(a));
    if (pending.back().status == ARCHIVE_EOF) {
      if (first.size > ModelArchive::MAX_MEMBER_BYTES) return too_large();
      return tar.part(static_cast<std::size_t>(static_cast<const unsigned char*>(first.data) - tar.data()),
                      first.size);
    }
  }

  // The reader delivers no more than the header declares, and a mapping costs
  // no memory until written: a size that lies costs nothing.
  const auto mapped = declared >= MappedBytes::HUGE_PAGE / 2 ? MappedBytes::create(declared) : nullptr;
  std::vector<unsigned char> data;
  // Reserve no more than a little up front: the declared size may lie.
  if (!mapped) data.reserve(std::min(declared, std::size_t{16} << 20));
  std::size_t size = 0;
  for (std::size_t i = 0;; ++i) {
    const Block b = i < pending.size() ? pending[i] : next_block(a);
    if (b.status == ARCHIVE_EOF) break;
    if (b.status < ARCHIVE_WARN) return reader_error(a);
    if (b.offset < 0 || static_cast<std::uint64_t>(b.offset) < size) return damaged();
    const auto at = static_cast<std::uint64_t>(b.offset);
    if (at > ModelArchive::MAX_MEMBER_BYTES || b.size > ModelArchive::MAX_MEMBER_BYTES - at)
      return too_large();
    const auto* bytes = static_cast<const unsigned char*>(b.data);
    if (mapped) {
      if (at + b.size > mapped->capacity()) return damaged();
      std::memcpy(mapped->data() + at, bytes, b.size);
    } else {
      data.resize(static_cast<std::size_t>(at));
      data.insert(data.end(), bytes, bytes + b.size);
    }
    size = static_cast<std::size_t>(at) + b.size;
  }
  if (!mapped) return MemberBytes(std::move(data));
  return MemberBytes(mapped, {mapped->data(), size});
}

}  // namespace

bool operator==(const MemberBytes& a, const MemberBytes& b) {
  return a.same_buffer(b) || std::ranges::equal(a.span(), b.span());
}

Result<ModelArchive> ModelArchive::read_file(const std::string& path) {
  auto failed = [&](const std::string& why) { return Error(path + ": " + why); };
  // Not blocking on open: a pipe with no writer would wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return failed("is a folder, not a model archive");
  if (!S_ISREG(st.st_mode)) return failed("is not a regular file, not a model archive");
  const auto too_large = [&] {
    return failed("is larger than " + std::to_string(MAX_ARCHIVE_BYTES) + " bytes, not a model archive");
  };
  if (static_cast<std::uint64_t>(st.st_size) > MAX_ARCHIVE_BYTES) return too_large();
  // The size may change while it is read: the cap holds for what is read.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) {
      if (size > MAX_ARCHIVE_BYTES) return too_large();
      bytes.resize(std::min(size * 2, MAX_ARCHIVE_BYTES + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  auto archive = read({bytes.data(), size});
  if (!archive) return Error(path, archive.take_error());
  return archive;
}

Result<ModelArchive> ModelArchive::read(std::span<const unsigned char> bytes) {
  auto inflated = inflate(bytes);
  if (!inflated) return Error("Could not open model tar entry.", inflated.take_error());
  const MemberBytes& tar = inflated.value();
  Reader reader(archive_read_new());
  if (!reader) return Error("Could not extract models from tar file.", Error("out of memory"));
  archive* a = reader.get();
  if (archive_read_support_format_tar(a) != ARCHIVE_OK) {
    return Error("Could not extract models from tar file.", reader_error(a));
  }
  // Opening already reads the first bytes to recognise tar, which is seeking
  // the first member.
  if (archive_read_open_memory(a, tar.data(), tar.size()) != ARCHIVE_OK) {
    return Error("Could not open model tar entry.", reader_error(a));
  }

  ModelArchive out;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return Error("Could not open model tar entry.", reader_error(a));

    const char* raw_path = archive_entry_pathname_utf8(entry);
    if (raw_path == nullptr) raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return Error("Could not decode the path of a model tar entry");
    const std::string path(raw_path);
    const std::string_view name = last_component(path);

    // Links, directories and devices carry no member data of their own.
    const bool regular =
        archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    MemberBytes* network = nullptr;
    if (regular && name == "enc.onnx") network = &out.encoder_onnx;
    if (regular && name == "erb_dec.onnx") network = &out.erb_decoder_onnx;
    if (regular && name == "df_dec.onnx") network = &out.df_decoder_onnx;

    if (network != nullptr) {
      auto data = read_member(a, entry, path, tar);
      if (!data) return data.take_error();
      *network = std::move(data.value());
    } else if (regular && name == "config.ini") {
      auto data = read_member(a, entry, path, tar);
      if (!data) return data.take_error();
      auto config = IniDocument::parse({reinterpret_cast<const char*>(data->data()), data->size()});
      if (!config) return Error("Could not load config from tar file.", config.take_error());
      out.config = std::move(config.value());
    } else if (regular && name == "version.txt") {
      auto data = read_member(a, entry, path, tar);
      if (!data) return data.take_error();
      const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
      if (!is_utf8(text)) return Error("Could not read version.txt");
      log().info("Loading model with id: {}", text);
    } else {
      log().warn("Found non-matching item in model tar file: {}", quoted(path));
    }
  }

  // Networks that are parts of the inflated tar keep all of it alive. An
  // archive that is mostly other things would be kept for their sake, so its
  // networks get buffers of their own.
  const std::array<MemberBytes*, 3> networks{&out.encoder_onnx, &out.erb_decoder_onnx, &out.df_decoder_onnx};
  std::size_t shared = 0;
  for (const MemberBytes* m : networks)
    if (holds(tar, m->data(), m->size())) shared += m->size();
  if (shared * 2 < tar.size()) {
    for (MemberBytes* m : networks)
      if (holds(tar, m->data(), m->size()))
        *m = MemberBytes(std::vector<unsigned char>(m->begin(), m->end()));
  }
  return out;
}

}  // namespace krv
