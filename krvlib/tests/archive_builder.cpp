/*
 * Writes tar and gzip data into memory with libarchive. make_archive and gzip both go through
 * write_with, which takes one callback to choose format and filter and another to write the
 * entries, and owns the writer and the output buffer. The order is fixed: configure, open, write,
 * close, and then trim the buffer to the bytes used. Failures surface as exceptions, from check
 * for libarchive and directly for a missing fixture file.
 */
#include "archive_builder.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

namespace krv::testing {

namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// ARCHIVE_OK and ARCHIVE_WARN pass. ARCHIVE_FAILED and ARCHIVE_FATAL are lower numbers and throw.
void check(archive* a, int status) {
  if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

// libarchive's memory writer needs a buffer sized up front.
Bytes write_with(const std::function<void(archive*)>& configure, const std::function<void(archive*)>& body,
                 std::size_t capacity) {
  std::unique_ptr<archive, WriterDeleter> w(archive_write_new());
  configure(w.get());
  Bytes out(capacity);
  std::size_t used = 0;
  check(w.get(), archive_write_open_memory(w.get(), out.data(), out.size(), &used));
  body(w.get());
  // Closing flushes what the format and the compressor still hold, so used is final only after
  // this call.
  check(w.get(), archive_write_close(w.get()));
  out.resize(used);
  return out;
}

}  // namespace

Bytes make_archive(const std::vector<Member>& members, ArchiveOptions options) {
  std::size_t capacity = 64 * 1024;
  // The 2048 bytes per member cover its header blocks and the padding of its data to 512 bytes.
  // One member enc.onnx with one byte of data gives 65536 + 2048 + 1 + 8 = 67593.
  for (const Member& m : members) capacity += 2048 + m.data.size() + m.path.size();
  return write_with(
      [&](archive* a) {
        check(a, options.pax ? archive_write_set_format_pax(a) : archive_write_set_format_ustar(a));
        check(a, options.gzip ? archive_write_add_filter_gzip(a) : archive_write_add_filter_none(a));
        // With 1 the output is not padded to a full block, so a gzip trailer stays at the very
        // end, where the damage tests look for it.
        archive_write_set_bytes_in_last_block(a, 1);
      },
      [&](archive* a) {
        for (const Member& m : members) {
          std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
          archive_entry_set_pathname(e.get(), m.path.c_str());
          archive_entry_set_perm(e.get(), 0644);
          archive_entry_set_mtime(e.get(), 1700000000, options.pax ? 123456789 : 0);
          switch (m.kind) {
            case Member::Kind::File:
              archive_entry_set_filetype(e.get(), AE_IFREG);
              // The tar header precedes the data and records its length, so the size must be known
              // before the header is written.
              archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
              break;
            case Member::Kind::Directory: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
            case Member::Kind::Symlink:
              archive_entry_set_filetype(e.get(), AE_IFLNK);
              archive_entry_set_symlink(e.get(), m.data.c_str());
              break;
            case Member::Kind::Hardlink:
              // A hard link has no file type of its own; the link target set below is what turns
              // the entry into one.
              archive_entry_set_filetype(e.get(), AE_IFREG);
              archive_entry_set_hardlink(e.get(), m.data.c_str());
              break;
            case Member::Kind::Fifo: archive_entry_set_filetype(e.get(), AE_IFIFO); break;
          }
          check(a, archive_write_header(a, e.get()));
          if (m.kind == Member::Kind::File && !m.data.empty()) {
            // On success this returns a byte count, not a status. Any negative result is raised as
            // fatal, even ARCHIVE_WARN, which check alone would let through.
            if (archive_write_data(a, m.data.data(), m.data.size()) < 0) check(a, ARCHIVE_FATAL);
          }
        }
      },
      capacity);
}

Bytes gzip(const Bytes& data) {
  return write_with(
      [](archive* a) {
        // The raw format stores the body of a single regular file without any header, so the
        // stream inflates to exactly the bytes of data. Empty data still yields a complete gzip
        // stream.
        check(a, archive_write_set_format_raw(a));
        check(a, archive_write_add_filter_gzip(a));
        archive_write_set_bytes_in_last_block(a, 1);
      },
      [&](archive* a) {
        std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
        archive_entry_set_pathname(e.get(), "data");
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
        check(a, archive_write_header(a, e.get()));
        if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) check(a, ARCHIVE_FATAL);
      },
      data.size() + 64 * 1024);
}

Bytes make_model_archive(const std::string& config_text) {
  // The network members are plain words, so the archive can be unpacked but its networks cannot be
  // loaded.
  return make_archive({{"tmp/export/enc.onnx", "encoder network"},
                       {"tmp/export/erb_dec.onnx", "erb decoder network"},
                       {"tmp/export/df_dec.onnx", "df decoder network"},
                       {"tmp/export/config.ini", config_text}});
}

std::string fixture_config() {
  std::ifstream in(KRV_TEST_DATA "/config.ini");
  if (!in) throw std::runtime_error("missing fixture " KRV_TEST_DATA "/config.ini");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace krv::testing
