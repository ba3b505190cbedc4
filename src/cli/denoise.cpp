// Offline denoising of a WAV file: any rate and channel count in, each
// channel through its own model state at the model's rate, the same format
// and length out, written under a temporary name and renamed when complete.
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/subcommand.h"
#include "dsp/builtin_model.h"
#include "krv/archive.h"
#include "krv/model.h"

namespace calvane::cli {
namespace {

// Also the distance between looks at the stop flag: at 48 kHz a block is 8192 / 48000, about 171
// ms of audio.
constexpr std::size_t BLOCK_FRAMES = 8192;

struct DenoiseOptions {
  std::string input;
  std::string output;
  std::optional<float> atten_lim_db;
  bool delay_comp = true;
  std::optional<std::string> model;
};

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndfileCloser>;

// soxr_t is itself a pointer type, hence the remove_pointer_t in the alias below.
struct SoxrCloser {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrCloser>;

// The null io specification selects soxr's default, interleaved 32-bit float both ways, which is
// the layout resample passes. The handle keeps filter history, so each stream and direction needs
// its own.
krv::Result<Resampler> make_resampler(double from, double to, unsigned channels) {
  soxr_error_t err = nullptr;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_t s = soxr_create(from, to, channels, &err, nullptr, &quality, nullptr);
  if (err) return krv::Error(std::string("resampler: ") + err);
  return Resampler(s);
}

// Runs `in` (interleaved, or null to flush) through `r` when it is set,
// appending the result to `out`; without a resampler, copies.
krv::Result<void> resample(soxr_t r, const float* in, std::size_t frames, unsigned channels,
                           std::vector<float>& out) {
  if (!r) {
    if (in) out.insert(out.end(), in, in + frames * channels);
    return {};
  }
  // Output comes in pieces of at most 4096 frames, and a full piece may mean that more is waiting.
  // With input, the loop therefore ends once all of it is used and a piece comes back short; when
  // flushing, it ends at the first empty piece.
  std::vector<float> buf(std::size_t{4096} * channels);
  std::size_t offset = 0;
  do {
    std::size_t used = 0;
    std::size_t made = 0;
    const std::size_t give = in ? frames - offset : 0;
    if (auto err =
            soxr_process(r, in ? in + offset * channels : nullptr, give, &used, buf.data(), 4096, &made))
      return krv::Error(std::string("resampler: ") + err);
    // soxr may take less than it is offered; the next turn offers the rest from here.
    offset += used;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(made * channels));
    if (!in && made == 0) break;
    if (in && offset >= frames && made < 4096) break;
  } while (true);
  return {};
}

class Progress {
 public:
  // Drawn when standard error is a terminal and the file has more than 480000 frames, which is ten
  // seconds at 48 kHz.
  explicit Progress(std::int64_t total)
      : total_(total), enabled_(isatty(STDERR_FILENO) && total > std::int64_t{10} * 48000) {}
  void update(std::int64_t done) {
    if (!enabled_) return;
    // The max avoids a division by zero, and the min holds the bar at 100%. Half way, pct is 50
    // and the bar gets 50 * 40 / 100 = 20 marks.
    const int pct = static_cast<int>(100 * std::min(done, total_) / std::max<std::int64_t>(total_, 1));
    if (pct == shown_) return;
    shown_ = pct;
    std::string bar(40, ' ');
    std::fill_n(bar.begin(), pct * 40 / 100, '#');
    std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), pct);
    std::fflush(stderr);
  }
  ~Progress() {
    // The drawn line is 47 characters wide: two brackets, 40 marks, a space, three digits and the
    // percent sign. 48 blanks cover it.
    if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\r%*s\r", 48, "");
  }

 private:
  std::int64_t total_;
  bool enabled_;
  int shown_ = -1;
};

// The model of every channel, fed at 48 kHz, with the lag dropped on request.
class ChannelModels {
 public:
  // Needs at least one channel, because models_[0] is read for the hop size and the lag;
  // denoise_file turns away files without channels beforehand.
  static krv::Result<ChannelModels> create(const krv::ModelArchive& archive, const krv::ModelTuning& tuning,
                                           unsigned channels) {
    ChannelModels m;
    for (unsigned c = 0; c < channels; ++c) {
      auto model = krv::DfModel::create(archive, tuning);
      if (!model) return model.take_error();
      m.models_.push_back(std::move(model).value());
    }
    const auto& p = m.models_[0].params();
    m.hop_ = p.hop_size;
    // A limit too small to matter makes the model hand its input straight back.
    const bool passthrough = m.models_[0].attenuation_factor() == 1.0F;
    // With a conv_lookahead of 2 and a hop of 480, the lag is (2 + 1) * 480 = 1440 samples, 30 ms
    // at 48 kHz. In passthrough nothing comes out late, so dropping frames would cut real audio.
    m.lag_ = passthrough ? 0 : (p.conv_lookahead + 1) * p.hop_size;
    m.in_.resize(channels);
    return m;
  }

  std::size_t lag() const { return lag_; }
  std::size_t sr() const { return models_[0].params().sr; }

  // Interleaved samples in; every complete hop out, interleaved.
  krv::Result<void> push(const std::vector<float>& interleaved, std::vector<float>& out) {
    const std::size_t ch = models_.size();
    // The input must hold whole frames: a cut frame would leave the channels with unequal lengths
    // and put later samples in the wrong channel.
    for (std::size_t i = 0; i < interleaved.size(); ++i) in_[i % ch].push_back(interleaved[i]);
    std::vector<float> enhanced(hop_);
    // The channels grow together, so one consumed_ serves them all and testing channel 0 is
    // enough. Less than a hop stays queued for the next push: with a hop of 480, 1000 samples give
    // two hops and leave 40.
    while (in_[0].size() - consumed_ >= hop_) {
      const std::size_t at = out.size();
      out.resize(at + hop_ * ch);
      for (std::size_t c = 0; c < ch; ++c) {
        auto r = models_[c].process(std::span(in_[c]).subspan(consumed_, hop_), enhanced);
        if (!r) return r.take_error();
        for (std::size_t n = 0; n < hop_; ++n) out[at + n * ch + c] = enhanced[n];
      }
      consumed_ += hop_;
    }
    // Used samples are erased in bulk, since erasing after each hop would move the remainder every
    // time. With a hop of 480 the limit of 65536 is first passed after 137 hops, at 65760 samples.
    if (consumed_ > 1 << 16) {
      for (auto& v : in_) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
    }
    return {};
  }

 private:
  std::vector<krv::DfModel> models_;
  std::vector<std::vector<float>> in_;
  std::size_t consumed_ = 0;
  std::size_t hop_ = 0;
  std::size_t lag_ = 0;
};

// The whole text must be a finite number. from_chars stops at the first character it cannot use,
// so "12dB" leaves r.ptr short of the end and gives nullopt, as do an empty text, "inf" and "nan".
std::optional<float> parse_float(const std::string& text) {
  float v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

krv::Result<krv::ModelArchive> load_archive(const std::optional<std::string>& path) {
  if (!path) return krv::ModelArchive::embedded();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return krv::Error("cannot read model archive " + *path);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  auto archive = krv::ModelArchive::read(bytes);
  if (!archive) return krv::Error(*path + ": " + archive.error().chain());
  return archive;
}

// Set by the handler and polled by the loop in denoise_file. The handler does nothing else,
// because file and heap functions may not be called from a signal handler.
volatile std::sig_atomic_t stop_requested = 0;
extern "C" void request_stop(int) { stop_requested = 1; }

// Ctrl+C or a termination request ends a long run between blocks, so that the
// partial output is removed rather than left behind.
class StopSignals {
 public:
  // std::signal returns the previous handler, which the destructor puts back.
  StopSignals() : int_(std::signal(SIGINT, request_stop)), term_(std::signal(SIGTERM, request_stop)) {}
  ~StopSignals() {
    std::signal(SIGINT, int_);
    std::signal(SIGTERM, term_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void (*int_)(int);
  void (*term_)(int);
};

// The output under a temporary name in its directory; removed unless kept.
struct TempOutput {
  // Empty until mkstemp has made the file, so an earlier failure unlinks nothing.
  std::string path;
  // Set after the rename has succeeded, when path no longer names this run's file.
  bool keep = false;
  ~TempOutput() {
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

// Each block goes through down, push and emit; the tail then flushes the same chain in the same
// order. Every failure returns through fail and leaves the cleanup to destructors. temp is
// declared before out, so the file is closed before it is unlinked.
int denoise_file(const DenoiseOptions& opt) {
  const auto t0 = std::chrono::steady_clock::now();
  SF_INFO info{};
  SndFile in(sf_open(opt.input.c_str(), SFM_READ, &info));
  if (!in) return fail(opt.input + ": " + sf_strerror(nullptr));
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return fail(opt.input + ": not a WAV file");
  if (info.frames <= 0 || info.channels <= 0) return fail(opt.input + ": no audio in the file");
  // By identity, not by name: "a/../in.wav", a symbolic or a hard link all
  // name the same file, which the rename at the end would replace.
  struct stat in_stat {
  }, out_stat{};
  if (::stat(opt.input.c_str(), &in_stat) == 0 && ::stat(opt.output.c_str(), &out_stat) == 0 &&
      in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino)
    return fail(opt.output + ": is the input file; write the denoised copy elsewhere");
  const auto channels = static_cast<unsigned>(info.channels);

  auto archive = load_archive(opt.model);
  if (!archive) return fail(archive.error().chain());
  krv::ModelTuning tuning = dsp::application_tuning();
  if (opt.atten_lim_db) tuning.attenuation_limit_db = *opt.atten_lim_db;
  auto models = ChannelModels::create(*archive, tuning, channels);
  if (!models) return fail("cannot build the model: " + models.error().chain());
  const auto model_sr = static_cast<double>(models->sr());

  Resampler down;
  Resampler up;
  // Both stay null when the rates match, and resample then copies.
  if (info.samplerate != static_cast<int>(model_sr)) {
    auto d = make_resampler(info.samplerate, model_sr, channels);
    auto u = make_resampler(model_sr, info.samplerate, channels);
    if (!d || !u) return fail((d ? u : d).error().message());
    down = std::move(d).value();
    up = std::move(u).value();
  }

  TempOutput temp;
  {
    const std::filesystem::path out_path(opt.output);
    // mkstemp replaces the six X in place, so pattern holds the real name afterwards. The file
    // goes into the output's own directory because rename cannot cross file systems; a bare
    // "out.wav" has an empty parent, taken as ".".
    std::string pattern =
        (out_path.parent_path().empty() ? std::filesystem::path(".") : out_path.parent_path()) /
        ("." + out_path.filename().string() + ".XXXXXX");
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail(opt.output + ": cannot write here: " + std::strerror(errno));
    temp.path = pattern;
    // mkstemp creates the file with mode 0600, which the rename would carry over, so it gets the
    // mode of an ordinary new file. umask can be read just by setting it, hence the two calls.
    // With a mask of 022, 0666 & ~022 is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
  }
  SF_INFO out_info{};
  out_info.samplerate = info.samplerate;
  out_info.channels = info.channels;
  out_info.format = info.format;
  // If libsndfile cannot write the input's format, the output becomes a 32-bit float WAV.
  if (!sf_format_check(&out_info)) out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndFile out(sf_open(temp.path.c_str(), SFM_WRITE, &out_info));
  if (!out) return fail(opt.output + ": " + sf_strerror(nullptr));
  // Samples beyond full scale are held at the limit when converted to an integer format, rather
  // than wrapping round.
  sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

  // Frames still to drop from the model's output, and to write in all.
  std::size_t drop = opt.delay_comp ? models->lag() : 0;
  // Counted at the file's rate and used as a cap. Without delay compensation the lag stays at the
  // start and as much audio falls off the end.
  std::int64_t to_write = info.frames;
  std::vector<float> block(BLOCK_FRAMES * channels);
  std::vector<float> at_model_rate;
  std::vector<float> enhanced;
  std::vector<float> at_file_rate;
  auto emit = [&](bool flush) -> krv::Result<void> {
    // The lag can span several calls: with 1440 frames to drop and 960 at hand, all 960 are
    // skipped and 480 remain for the next call.
    std::size_t skip = std::min(drop, enhanced.size() / channels);
    drop -= skip;
    const float* start = enhanced.data() + skip * channels;
    const std::size_t frames = enhanced.size() / channels - skip;
    if (auto r = resample(up.get(), start, frames, channels, at_file_rate); !r) return r;
    // Flushing ends the stream for the resampler, so it follows the last samples and no emit may
    // come after it.
    if (flush)
      if (auto r = resample(up.get(), nullptr, 0, channels, at_file_rate); !r) return r;
    enhanced.clear();
    const auto n =
        std::min<std::int64_t>(to_write, static_cast<std::int64_t>(at_file_rate.size() / channels));
    if (n > 0 && sf_writef_float(out.get(), at_file_rate.data(), n) != n)
      return krv::Error(opt.output + ": " + sf_strerror(out.get()));
    to_write -= n;
    at_file_rate.clear();
    return {};
  };

  Progress progress(info.frames);
  std::int64_t read_total = 0;
  // Cleared before the handlers go in, so that a signal they catch is not lost.
  stop_requested = 0;
  const StopSignals stop_signals;
  while (true) {
    if (stop_requested) return fail("interrupted: nothing written");
    const sf_count_t n = sf_readf_float(in.get(), block.data(), BLOCK_FRAMES);
    if (n <= 0) break;
    const auto samples = static_cast<std::size_t>(n) * channels;
    // One NaN or infinity would spread to its neighbours through the resampler's filter, so the
    // block is checked before anything uses it. In stereo, sample 5 of the first block is reported
    // as frame 5 / 2 = 2.
    for (std::size_t i = 0; i < samples; ++i) {
      if (!std::isfinite(block[i]))
        return fail(opt.input + ": non-finite sample at frame " +
                    std::to_string(read_total + static_cast<std::int64_t>(i / channels)));
    }
    read_total += n;
    at_model_rate.clear();
    if (auto r = resample(down.get(), block.data(), static_cast<std::size_t>(n), channels, at_model_rate); !r)
      return fail(r.error().message());
    if (auto r = models->push(at_model_rate, enhanced); !r) return fail("model: " + r.error().chain());
    if (auto r = emit(false); !r) return fail(r.error().message());
    progress.update(read_total);
  }
  // A read returns 0 both at the end and on an error. The error state tells them apart, so that a
  // damaged file fails rather than yielding an output padded with silence.
  if (sf_error(in.get()) != SF_ERR_NO_ERROR) return fail(opt.input + ": " + sf_strerror(in.get()));
  if (read_total == 0) return fail(opt.input + ": no audio in the file");

  // The tail: what the resampler holds, then enough silence to push the
  // model's lag and the last partial hop out.
  at_model_rate.clear();
  if (auto r = resample(down.get(), nullptr, 0, channels, at_model_rate); !r)
    return fail(r.error().message());
  // With a lag of 1440 this adds 1920 silent frames; to_write cuts off whatever comes out beyond
  // the input's length.
  at_model_rate.resize(at_model_rate.size() + (models->lag() + 480) * channels, 0.0F);
  if (auto r = models->push(at_model_rate, enhanced); !r) return fail("model: " + r.error().chain());
  if (auto r = emit(true); !r) return fail(r.error().message());
  if (to_write > 0) {
    // Only rounding in the resampler leaves a frame or two to make up.
    std::vector<float> zeros(static_cast<std::size_t>(to_write) * channels, 0.0F);
    sf_writef_float(out.get(), zeros.data(), to_write);
  }
  if (sf_error(out.get()) != SF_ERR_NO_ERROR) return fail(opt.output + ": " + sf_strerror(out.get()));
  // Closing completes the file, so it must come before the rename gives it its final name.
  out.reset();
  if (std::rename(temp.path.c_str(), opt.output.c_str()) != 0)
    return fail(opt.output + ": " + std::strerror(errno));
  temp.keep = true;

  const double seconds = static_cast<double>(info.frames) / info.samplerate;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A factor below 1 is faster than real time: 60 s of audio in 3 s gives 0.0500. The time
  // includes loading the model.
  std::printf("denoised %.2f s of audio (%u channel%s, %d Hz) in %.2f s: real-time factor %.4f\n", seconds,
              channels, channels == 1 ? "" : "s", info.samplerate, took, took / seconds);
  return 0;
}

// Options and file names may come in any order. An option with a value takes the next argument
// whatever it looks like, so "--atten-lim -3" reads -3 as the number. A lone "-" counts as a file
// name.
int run_denoise(std::span<const std::string> args) {
  DenoiseOptions opt;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--atten-lim" || a == "--model") {
      if (i + 1 >= args.size()) return usage_error("denoise", a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--model") {
        opt.model = v;
      } else {
        opt.atten_lim_db = parse_float(v);
        if (!opt.atten_lim_db)
          return usage_error("denoise", "--atten-lim needs a number of dB, not '" + v + "'");
      }
    } else if (a == "--no-delay-comp") {
      opt.delay_comp = false;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("denoise", "unknown option '" + a + "'");
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usage_error("denoise", "needs an input and an output file");
  opt.input = positional[0];
  opt.output = positional[1];
  return denoise_file(opt);
}

}  // namespace

const Subcommand denoise_command{
    "denoise", "remove noise from a WAV file",
    "Usage: calvane-cli denoise IN.wav OUT.wav [--atten-lim DB] [--no-delay-comp] [--model ARCHIVE]\n\n"
    "Runs the noise model over a WAV file (16-bit, 24-bit or float; any sample rate,\n"
    "resampled to the model's 48 kHz and back; every channel on its own) and writes\n"
    "OUT.wav in the input's format. OUT.wav appears only when it is complete.\n\n"
    "  --atten-lim DB    remove at most DB decibels of noise (default: no limit)\n"
    "  --no-delay-comp   keep the model's 30 ms lag instead of aligning the output\n"
    "                    with the input sample for sample\n"
    "  --model ARCHIVE   a model archive (.tar.gz) instead of the built-in one\n\n"
    "Prints one summary line with the audio length, processing time and real-time\n"
    "factor; a progress bar on standard error for long files on a terminal.\n"
    "Errors are one line on standard error with a non-zero exit status.\n",
    &run_denoise};

}  // namespace calvane::cli
