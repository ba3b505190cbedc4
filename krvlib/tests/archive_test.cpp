/*
 * Builds small archives in memory, reads them through ModelArchive and checks the members, the
 * config, the log records and the error texts that come back. The table tests run one body over
 * named cases: the first covers which members are taken, the next two damaged bytes and split gzip
 * streams. Helpers patch or join raw bytes to make archives that a plain writer would not produce.
 * The last two tests go through real files on disk and through the built-in archive, whose second
 * read must share buffers with the first.
 */
#include "krv/archive.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "krv/params.h"
#include "log_capture.h"
#include "model_values.h"

namespace krv {
namespace {

using testing::ArchiveOptions;
using testing::Bytes;
using testing::Member;
using Kind = Member::Kind;

std::string text(const MemberBytes& bytes) { return {bytes.begin(), bytes.end()}; }

const std::string CONFIG = "[df]\nsr = 48000\n";

// What a read is expected to give: the three networks, whether a config was
// taken (and its sr), and the warning and information records.
struct Case {
  const char* name;
  std::vector<Member> members;
  ArchiveOptions options;
  // An empty string stands for a network that is absent from the archive, and an empty sr for a
  // config without that key or no config at all.
  std::string enc, erb, df, sr;
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
};

// Runs each case through make_archive and ModelArchive::read. The log lists are compared whole and
// in order, so a record that no case expects fails it just as a missing one does.
TEST(ModelArchive, MatchesMembersByTheLastPathComponent) {
  const std::string long_dir(150, 'd');  // beyond ustar's name field: the path travels in a PAX header
  // Large members are read into memory of their own kind (huge pages).
  std::string megabytes(std::size_t{5} << 19, '\0');
  // Position-dependent bytes instead of zeros, so that a lost or shifted chunk shows in the
  // comparison. For example i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187. The
  // string is 5 << 19 = 2621440 bytes long.
  for (std::size_t i = 0; i < megabytes.size(); ++i)
    megabytes[i] = static_cast<char>((i * 2654435761U) >> 13);
  // A matching name is not enough: the link, hard link and fifo cases carry member names and are
  // still reported as non-matching. Of two config members the later one wins, so sr ends at 16000.
  // In the last case the second network is the first one shifted by 7 bytes, so handing out the
  // wrong buffer would be noticed.
  const Case cases[] = {
      {"under directories, PAX headers",
       {{"tmp/export/enc.onnx", "E"},
        {"tmp/export/erb_dec.onnx", "R"},
        {"tmp/export/df_dec.onnx", "D"},
        {"tmp/export/config.ini", CONFIG}},
       {},
       "E",
       "R",
       "D",
       "48000",
       {},
       {}},
      {"plain ustar, no directory",
       {{"enc.onnx", "E"}, {"config.ini", CONFIG}},
       {.pax = false},
       "E",
       "",
       "",
       "48000",
       {},
       {}},
      {"path from a PAX header", {{long_dir + "/export/net/enc.onnx", "E"}}, {}, "E", "", "", "", {}, {}},
      {"backslash separators", {{"tmp\\export\\erb_dec.onnx", "R"}}, {}, "", "R", "", "", {}, {}},
      {"names match whole components only",
       {{"my_enc.onnx", "X"}, {"enc.onnx/readme", "X"}, {"ENC.ONNX", "X"}, {"tmp/readme.md", "X"}},
       {},
       "",
       "",
       "",
       "",
       {"Found non-matching item in model tar file: \"my_enc.onnx\"",
        "Found non-matching item in model tar file: \"enc.onnx/readme\"",
        "Found non-matching item in model tar file: \"ENC.ONNX\"",
        "Found non-matching item in model tar file: \"tmp/readme.md\""},
       {}},
      {"version.txt is only reported",
       {{"x/version.txt", "abc"}, {"df_dec.onnx", "D"}},
       {},
       "",
       "",
       "D",
       "",
       {},
       {"Loading model with id: abc"}},
      {"a later config replaces an earlier one",
       {{"a/config.ini", CONFIG}, {"b/config.ini", "[df]\nsr = 16000\n"}},
       {},
       "",
       "",
       "",
       "16000",
       {},
       {}},
      {"links, directories and devices are not members",
       {{"tmp/", "", Kind::Directory},
        {"tmp/enc.onnx", "/etc/passwd", Kind::Symlink},
        {"df_dec.onnx", "tmp/enc.onnx", Kind::Hardlink},
        {"config.ini", "", Kind::Fifo}},
       {},
       "",
       "",
       "",
       "",
       {"Found non-matching item in model tar file: \"tmp/\"",
        "Found non-matching item in model tar file: \"tmp/enc.onnx\"",
        "Found non-matching item in model tar file: \"df_dec.onnx\"",
        "Found non-matching item in model tar file: \"config.ini\""},
       {}},
      {"paths that climb stay in memory",
       {{"../../../enc.onnx", "E"}, {"/abs/erb_dec.onnx", "R"}},
       {},
       "E",
       "R",
       "",
       "",
       {},
       {}},
      {"hostile names are logged quoted",
       {{"a\"b\n\x01\xff", "X"}},
       {},
       "",
       "",
       "",
       "",
       {"Found non-matching item in model tar file: \"a\\\"b\\n\\u{1}\\xff\""},
       {}},
      {"an empty archive", {}, {}, "", "", "", "", {}, {}},
      {"members of megabytes",
       {{"enc.onnx", megabytes}, {"df_dec.onnx", megabytes.substr(7)}},
       {},
       megabytes,
       "",
       megabytes.substr(7),
       "",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto archive = ModelArchive::read(testing::make_archive(c.members, c.options));
    ASSERT_TRUE(archive.ok()) << archive.error().chain();
    EXPECT_EQ(text(archive->encoder_onnx), c.enc);
    EXPECT_EQ(text(archive->erb_decoder_onnx), c.erb);
    EXPECT_EQ(text(archive->df_decoder_onnx), c.df);
    // get gives a null pointer when the key is missing; the next line turns that into the empty
    // string the cases use.
    const std::string* sr = archive->config.get("df", "sr");
    EXPECT_EQ(sr != nullptr ? *sr : "", c.sr);
    EXPECT_EQ(log.texts(spdlog::level::warn), c.warnings);
    EXPECT_EQ(log.texts(spdlog::level::info), c.infos);
  }
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A tar with one member whose header is patched to declare `size` bytes.
Bytes tar_declaring(std::size_t size) {
  // Without gzip and PAX the member's own ustar header is the first 512 bytes of the buffer, which
  // the fixed offsets below rely on. The member really holds 600 bytes.
  Bytes tar = testing::make_archive({{"enc.onnx", std::string(600, 'x')}}, {.gzip = false, .pax = false});
  char field[12];
  // The size field is octal text: 5000 becomes 00000011610. Eleven digits also hold the largest
  // size used here, 300 MiB.
  std::snprintf(field, sizeof field, "%011zo", size);
  std::memcpy(&tar[124], field, 11);
  // The ustar checksum counts its own eight bytes as spaces, so they are blanked before summing,
  // and the size is patched before that. With a stale checksum the header itself would be refused
  // and the declared size never tested.
  std::memset(&tar[148], ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += tar[static_cast<std::size_t>(i)];
  // Six octal digits are enough, since 512 bytes of 255 add up to 130560, or 377000 in octal. The
  // copy below takes the digits and the terminating zero, and the eighth byte keeps its space.
  std::snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(&tar[148], field, 7);
  return tar;
}

TEST(ModelArchive, DamagedArchivesAreErrors) {
  const Bytes good = testing::make_model_archive(testing::fixture_config());
  Bytes truncated_header(good.begin(), good.begin() + 20);
  Bytes truncated_data(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes corrupt = good;
  // XOR with a nonzero constant changes every one of these 40 bytes, whatever they held.
  for (std::size_t i = 40; i < 80; ++i) corrupt[i] ^= 0x5A;
  Bytes size_lies = good;
  // A gzip stream ends with the uncompressed length in four little-endian bytes. Flipping the
  // lowest bit puts it off by one and leaves the checksum before it intact.
  size_lies[size_lies.size() - 4] ^= 0x01;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  Bytes bad_utf8 = testing::make_archive({{"version.txt", "ok\xc3\x28"}});
  Bytes bad_ini = testing::make_archive({{"config.ini", "[df]\nnot a line\n"}});
  struct Damaged {
    const char* name;
    Bytes bytes;
    // The expected outermost message, without the causes that chain() adds. Empty means that any
    // error will do, as long as the read fails and its chain has some text.
    std::string message;
  };
  // The three lying headers differ in scale: 5000 bytes, 3 MiB and 300 MiB. The last is 314572800
  // bytes, beyond the cap of 268435456, and must be refused with the message that names the member
  // and the cap.
  const Damaged cases[] = {
      {"not gzip at all", Bytes{'h', 'e', 'l', 'l', 'o'}, "Could not open model tar entry."},
      {"an empty buffer", Bytes{}, "Could not open model tar entry."},
      {"an uncompressed tar", testing::make_archive({{"enc.onnx", "E"}}, {.gzip = false}),
       "Could not open model tar entry."},
      {"gzip of something that is not a tar", testing::gzip(Bytes(2000, 'z')),
       "Could not open model tar entry."},
      {"truncated in the gzip header", truncated_header, ""},
      {"truncated in the member data", truncated_data, ""},
      {"a corrupt deflate stream", corrupt, ""},
      {"truncated in the trailer", Bytes(good.begin(), good.end() - 3), ""},
      {"a trailer whose size lies", size_lies, ""},
      {"a damaged second stream", joined({good, truncated_data}), ""},
      {"a header whose size lies", testing::gzip(tar_declaring(5000)), ""},
      {"a header that lies by megabytes", testing::gzip(tar_declaring(std::size_t{3} << 20)), ""},
      {"a declared size beyond the cap", testing::gzip(tar_declaring(std::size_t{300} << 20)),
       "Model tar entry \"enc.onnx\" is larger than 268435456 bytes"},
      {"version.txt that is not UTF-8", bad_utf8, "Could not read version.txt"},
      {"a malformed config.ini", bad_ini, "Could not load config from tar file."},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = ModelArchive::read(c.bytes);
    ASSERT_FALSE(archive.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(archive.error().message(), c.message) << archive.error().chain();
    }
    EXPECT_FALSE(archive.error().chain().empty());
  }
}

// A tar may come as several gzip streams one after another (as `cat a.gz b.gz`
// makes); the last one's trailer then understates the whole.
TEST(ModelArchive, ReadsTheSameWhateverTheGzipStreams) {
  std::string large(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761U) >> 11);
  // The large member comes first, so a cut at a third of the tar, about 1 MiB in, falls inside its
  // data.
  const Bytes tar = testing::make_archive(
      {{"x/enc.onnx", large}, {"x/config.ini", CONFIG}, {"x/df_dec.onnx", "D"}}, {.gzip = false});
  const auto cut = static_cast<std::ptrdiff_t>(tar.size() / 3);
  const Bytes head(tar.begin(), tar.begin() + cut);
  const Bytes tail(tar.begin() + cut, tar.end());
  struct Layout {
    const char* name;
    Bytes bytes;
  };
  // In the split layout the last trailer counts two thirds of the tar. With trailing zeros the
  // buffer's last four bytes read as a length of 0. Neither may be taken as the size of the whole.
  const Layout layouts[] = {
      {"one stream", testing::gzip(tar)},
      {"two streams cut inside a member", joined({testing::gzip(head), testing::gzip(tail)})},
      {"an empty stream first", joined({testing::gzip({}), testing::gzip(tar)})},
      {"zeros after the last stream", joined({testing::gzip(tar), Bytes(700, 0)})},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    auto archive = ModelArchive::read(l.bytes);
    ASSERT_TRUE(archive.ok()) << archive.error().chain();
    // Compared as a bool so that a failure does not print megabytes.
    EXPECT_TRUE(text(archive->encoder_onnx) == large);
    EXPECT_EQ(text(archive->df_decoder_onnx), "D");
    EXPECT_TRUE(archive->erb_decoder_onnx.empty());
    EXPECT_NE(archive->config.get("df", "sr"), nullptr);
  }
}

// A file named by a user is read only when it is a regular file of a size an
// archive can have; reading /dev/zero ran until memory ran out, and a folder
// threw out of the reader.
TEST(ModelArchive, ReadsOnlyARegularFileOfBoundedSize) {
  const std::filesystem::path dir = ::testing::TempDir() + "archive_files";
  // Clears what an aborted run left behind, because mkfifo fails on a path that exists and a
  // failed ASSERT skips the cleanup at the end.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "folder");
  const Bytes archive = testing::make_model_archive(testing::fixture_config());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // read_file opens it.
  std::ofstream(dir / "model.tar.gz", std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  // Sparse: a size without the disk space.
  std::ofstream(dir / "huge.tar.gz").close();
  // One byte past the limit, 1073741825 bytes, to hit the bound exactly.
  std::filesystem::resize_file(dir / "huge.tar.gz", ModelArchive::MAX_ARCHIVE_BYTES + 1);
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of returning an error.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::ofstream(dir / "text.tar.gz") << "not an archive\n";

  auto read = ModelArchive::read_file((dir / "model.tar.gz").string());
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(read->encoder_onnx, ModelArchive::read(archive)->encoder_onnx);

  // Whole chains are compared, path included. The text file passes the checks on kind and size and
  // fails only when its contents are read, so its chain carries the reader's message and cause
  // after the path.
  const std::pair<std::string, std::string> refused[] = {
      {"/dev/zero", "/dev/zero: is not a regular file, not a model archive"},
      {(dir / "pipe").string(), (dir / "pipe").string() + ": is not a regular file, not a model archive"},
      {(dir / "folder").string(), (dir / "folder").string() + ": is a folder, not a model archive"},
      {(dir / "missing").string(), (dir / "missing").string() + ": No such file or directory"},
      {(dir / "huge.tar.gz").string(),
       (dir / "huge.tar.gz").string() + ": is larger than 1073741824 bytes, not a model archive"},
      {(dir / "text.tar.gz").string(),
       (dir / "text.tar.gz").string() + ": Could not open model tar entry.: not gzip data"},
  };
  for (const auto& [path, message] : refused) {
    auto r = ModelArchive::read_file(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().chain(), message);
  }
  std::filesystem::remove_all(dir);
}

TEST(ModelArchive, TheBuiltInArchiveHoldsAModel) {
  // Set up before the read so that the debug record naming the model is captured.
  testing::LogCapture log;
  auto archive = ModelArchive::embedded();
  ASSERT_TRUE(archive.ok()) << archive.error().chain();
  EXPECT_FALSE(archive->encoder_onnx.empty());
  EXPECT_FALSE(archive->erb_decoder_onnx.empty());
  EXPECT_FALSE(archive->df_decoder_onnx.empty());
  EXPECT_EQ(log.texts(spdlog::level::debug), std::vector<std::string>{"Loading model Korvalin3_onnx.tar.gz"});
  EXPECT_TRUE(log.texts(spdlog::level::warn).empty());

  // The built-in config must hold everything ModelParams needs, not just parse as ini.
  auto params = ModelParams::read(archive->config);
  ASSERT_TRUE(params.ok()) << params.error().chain();
  testing::expect_model_values(params.value());

  // Inflated once: a second read hands out the very same buffers.
  auto again = ModelArchive::embedded();
  ASSERT_TRUE(again.ok());
  // Checks identity of the buffer, which equal contents in a second copy would not satisfy.
  EXPECT_TRUE(again->encoder_onnx.same_buffer(archive->encoder_onnx));
  EXPECT_TRUE(again->df_decoder_onnx.same_buffer(archive->df_decoder_onnx));
  EXPECT_EQ(again->config.sections(), archive->config.sections());
}

}  // namespace
}  // namespace krv
