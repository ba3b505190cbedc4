#include "krv/archive.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// The member's data to its end, refusing to hold more than the cap in memory
// whatever its header declares. Blocks are appended straight from the reader's
// buffer; a sparse member's holes read as zeros.
Result<std::vector<unsigned char>> read_member(archive* a, archive_entry* entry, std::string_view path) {
  auto too_large = [&] {
    return Error("Model tar entry " + quoted(path) + " is larger than " +
                 std::to_string(ModelArchive::MAX_MEMBER_BYTES) + " bytes");
  };
  std::vector<unsigned char> data;
  if (archive_entry_size_is_set(entry) != 0) {
    const la_int64_t declared = archive_entry_size(entry);
    if (declared > 0 && static_cast<std::uint64_t>(declared) > ModelArchive::MAX_MEMBER_BYTES) return too_large();
    // Reserve no more than a little up front: the declared size may lie.
    if (declared > 0) data.reserve(std::min<std::size_t>(static_cast<std::size_t>(declared), std::size_t{16} << 20));
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t n = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &n, &offset);
    if (status == ARCHIVE_EOF) return data;
    if (status < ARCHIVE_WARN) return reader_error(a);
    if (offset < 0 || static_cast<std::uint64_t>(offset) < data.size()) return Error("Model tar entry " + quoted(path) + " is damaged");
    const auto at = static_cast<std::uint64_t>(offset);
    if (at > ModelArchive::MAX_MEMBER_BYTES || n > ModelArchive::MAX_MEMBER_BYTES - at) return too_large();
    data.resize(static_cast<std::size_t>(at));
    const auto* bytes = static_cast<const unsigned char*>(block);
    data.insert(data.end(), bytes, bytes + n);
  }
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
