// Offline denoising of a WAV file: any rate the resampler serves and any
// channel count in, each channel through its own model state at the model's
// rate, the same format and length out. A file output is written under a
// temporary name and renamed when complete; a device, a pipe or standard
// output gets the finished file in place.
#include <fcntl.h>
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

// Frames per block at the model's rate (or the file's, when that is higher):
// what every buffer on the way is sized by, whatever the ratio of the rates.
constexpr std::size_t BLOCK_FRAMES = 8192;
// File rates the tool takes: from telephone speech to studio rates; beyond
// these the resampler's ratio makes no sense for speech.
constexpr int MIN_FILE_RATE = 8000;
constexpr int MAX_FILE_RATE = 384000;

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

// A bar only for files long enough to wait for: over ten seconds of audio.
class Progress {
 public:
  Progress(std::int64_t total, int rate)
      : total_(total), enabled_(isatty(STDERR_FILENO) && total > std::int64_t{10} * rate) {}
  void update(std::int64_t done) {
    if (!enabled_) return;
    const int pct = static_cast<int>(100 * std::min(done, total_) / std::max<std::int64_t>(total_, 1));
    if (pct == shown_) return;
    shown_ = pct;
    std::string bar(40, ' ');
    std::fill_n(bar.begin(), pct * 40 / 100, '#');
    std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), pct);
    std::fflush(stderr);
  }
  ~Progress() {
    if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\r%*s\r", 48, "");
  }

 private:
  std::int64_t total_;
  bool enabled_;
  int shown_ = -1;
};

// The model of every channel, fed at the model's rate, with the lag dropped on request.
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
  std::size_t hop() const { return hop_; }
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

krv::Result<krv::ModelArchive> load_archive(const std::optional<std::string>& path) {
  if (!path) return krv::ModelArchive::embedded();
  return krv::ModelArchive::read_file(*path);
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

krv::Error system_error(const std::string& path) { return krv::Error(path + ": " + std::strerror(errno)); }

// Where the output goes. A regular file, or a path that names nothing yet, is
// written under a temporary name beside it and renamed over it when complete,
// so that it appears whole or not at all (through a symbolic link, beside the
// file it points to). Anything else (a device, a pipe, "-" for standard
// output) is never replaced: the output is made in an unnamed temporary file
// and copied in when complete. A run that fails leaves nothing behind.
class OutputTarget {
 public:
  static krv::Result<OutputTarget> open(const std::string& path) {
    OutputTarget t;
    t.shown_ = path;
    struct stat st {};
    const bool exists = path != "-" && ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return krv::Error(path + ": is a folder");
    if (path == "-" || (exists && !S_ISREG(st.st_mode))) {
      t.in_place_ =
          path == "-" ? ::dup(STDOUT_FILENO) : ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (t.in_place_ < 0) return system_error(path);
      t.work_ = std::tmpfile();
      if (t.work_ == nullptr)
        return krv::Error(path + ": no room for a temporary file: " + std::strerror(errno));
      t.fd_ = ::fileno(t.work_);
      return t;
    }
    std::filesystem::path target(path);
    std::error_code ec;
    if (exists && std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
      target = std::filesystem::canonical(target, ec);
      if (ec) return krv::Error(path + ": " + ec.message());
    }
    std::string pattern = (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()) /
                          ("." + target.filename().string() + ".XXXXXX");
    t.fd_ = ::mkstemp(pattern.data());
    if (t.fd_ < 0) return krv::Error(path + ": cannot write here: " + std::strerror(errno));
    t.temp_ = pattern;
    t.target_ = target.string();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(t.fd_, 0666 & ~mask);
    return t;
  }

  OutputTarget(OutputTarget&& o) noexcept { *this = std::move(o); }
  OutputTarget& operator=(OutputTarget&& o) noexcept {
    std::swap(shown_, o.shown_);
    std::swap(target_, o.target_);
    std::swap(temp_, o.temp_);
    std::swap(fd_, o.fd_);
    std::swap(in_place_, o.in_place_);
    std::swap(work_, o.work_);
    return *this;
  }
  ~OutputTarget() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (work_ != nullptr) std::fclose(work_);
    else if (fd_ >= 0) ::close(fd_);
    if (in_place_ >= 0) ::close(in_place_);
  }

  // Where the WAV file is made; the writer must not close it.
  int fd() const { return fd_; }
  bool to_stdout() const { return shown_ == "-"; }

  // The complete file, after its writer is closed, goes where it belongs.
  krv::Result<void> commit() {
    if (in_place_ < 0) {
      if (std::rename(temp_.c_str(), target_.c_str()) != 0) return system_error(shown_);
      temp_.clear();
      return {};
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) return system_error(shown_);
    std::vector<char> buf(std::size_t{1} << 16);
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(shown_);
      if (n == 0) return {};
      for (ssize_t at = 0; at < n;) {
        const ssize_t w = ::write(in_place_, buf.data() + at, static_cast<std::size_t>(n - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return system_error(shown_);
        at += w;
      }
    }
  }

 private:
  OutputTarget() = default;
  std::string shown_;   // the path as the user gave it
  std::string target_;  // renamed over when complete
  std::string temp_;    // the temporary beside it; removed unless renamed
  int fd_ = -1;
  int in_place_ = -1;  // a device, pipe or standard output, written when complete
  std::FILE* work_ = nullptr;
};

int denoise_file(const DenoiseOptions& opt) {
  const auto t0 = std::chrono::steady_clock::now();
  SF_INFO info{};
  SndFile in(sf_open(opt.input.c_str(), SFM_READ, &info));
  if (!in) return fail(opt.input + ": " + sf_strerror(nullptr));
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return fail(opt.input + ": not a WAV file");
  if (info.frames <= 0 || info.channels <= 0) return fail(opt.input + ": no audio in the file");
  if (info.samplerate < MIN_FILE_RATE || info.samplerate > MAX_FILE_RATE)
    return fail(opt.input + ": a sample rate of " + std::to_string(info.samplerate) +
                " Hz is outside the rates this tool takes (" + std::to_string(MIN_FILE_RATE) + " to " +
                std::to_string(MAX_FILE_RATE) + " Hz)");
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
  if (info.samplerate != static_cast<int>(model_sr)) {
    auto d = make_resampler(info.samplerate, model_sr, channels);
    auto u = make_resampler(model_sr, info.samplerate, channels);
    if (!d || !u) return fail((d ? u : d).error().message());
    down = std::move(d).value();
    up = std::move(u).value();
  }

  auto target = OutputTarget::open(opt.output);
  if (!target) return fail(target.error().message());
  SF_INFO out_info{};
  out_info.samplerate = info.samplerate;
  out_info.channels = info.channels;
  out_info.format = info.format;
  if (!sf_format_check(&out_info)) out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndFile out(sf_open_fd(target->fd(), SFM_WRITE, &out_info, SF_FALSE));
  if (!out) return fail(opt.output + ": " + sf_strerror(nullptr));
  sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

  // Frames still to drop from the model's output, and to write in all.
  std::size_t drop = opt.delay_comp ? models->lag() : 0;
  std::int64_t to_write = info.frames;
  // Read so that a block is at most BLOCK_FRAMES at the model's rate too.
  const auto read_frames = static_cast<sf_count_t>(
      std::max<std::size_t>(1, BLOCK_FRAMES * static_cast<std::size_t>(info.samplerate) /
                                   std::max<std::size_t>(static_cast<std::size_t>(info.samplerate),
                                                         static_cast<std::size_t>(model_sr))));
  std::vector<float> block(static_cast<std::size_t>(read_frames) * channels);
  std::vector<float> at_model_rate;
  std::vector<float> enhanced;
  std::vector<float> at_file_rate;
  auto emit = [&](bool flush) -> krv::Result<void> {
    std::size_t skip = std::min(drop, enhanced.size() / channels);
    drop -= skip;
    const float* start = enhanced.data() + skip * channels;
    const std::size_t frames = enhanced.size() / channels - skip;
    if (auto r = resample(up.get(), start, frames, channels, at_file_rate); !r) return r;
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

  Progress progress(info.frames, info.samplerate);
  std::int64_t read_total = 0;
  stop_requested = 0;
  const StopSignals stop_signals;
  while (true) {
    if (stop_requested) return fail("interrupted: nothing written");
    const sf_count_t n = sf_readf_float(in.get(), block.data(), read_frames);
    if (n <= 0) break;
    const auto samples = static_cast<std::size_t>(n) * channels;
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
  if (sf_error(in.get()) != SF_ERR_NO_ERROR) return fail(opt.input + ": " + sf_strerror(in.get()));
  if (read_total == 0) return fail(opt.input + ": no audio in the file");

  // The tail: what the resampler holds, then enough silence to push the
  // model's lag and the last partial hop out.
  at_model_rate.clear();
  if (auto r = resample(down.get(), nullptr, 0, channels, at_model_rate); !r)
    return fail(r.error().message());
  at_model_rate.resize(at_model_rate.size() + (models->lag() + models->hop()) * channels, 0.0F);
  if (auto r = models->push(at_model_rate, enhanced); !r) return fail("model: " + r.error().chain());
  if (auto r = emit(true); !r) return fail(r.error().message());
  if (to_write > 0) {
    // Only rounding in the resampler leaves a frame or two to make up.
    std::vector<float> zeros(static_cast<std::size_t>(to_write) * channels, 0.0F);
    sf_writef_float(out.get(), zeros.data(), to_write);
  }
  if (sf_error(out.get()) != SF_ERR_NO_ERROR) return fail(opt.output + ": " + sf_strerror(out.get()));
  out.reset();
  if (auto r = target->commit(); !r) return fail(r.error().message());

  const double seconds = static_cast<double>(info.frames) / info.samplerate;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Standard output may be the audio itself.
  std::fprintf(target->to_stdout() ? stderr : stdout,
               "denoised %.2f s of audio (%u channel%s, %d Hz) in %.2f s: real-time factor %.4f\n", seconds,
               channels, channels == 1 ? "" : "s", info.samplerate, took, took / seconds);
  return 0;
}

}  // namespace

Run add_denoise(CLI::App& cli) {
  auto* command = cli.add_subcommand("denoise", "remove noise from a WAV file");
  auto opt = std::make_shared<DenoiseOptions>();
  command->add_option("IN.wav", opt->input, "the noisy file")->required();
  command->add_option("OUT.wav", opt->output, "where the denoised copy goes")->required();
  command
      ->add_option("--atten-lim", opt->atten_lim_db,
                   "remove at most DB decibels of noise (default: no limit)")
      ->type_name("DB")
      ->check(number_check("a number of dB", -HUGE_VAL, HUGE_VAL));
  command->add_flag_callback(
      "--no-delay-comp", [opt] { opt->delay_comp = false; },
      "keep the model's 30 ms lag instead of aligning the output with the input sample for sample");
  command->add_option("--model", opt->model, "a model archive (.tar.gz) instead of the built-in one")
      ->type_name("ARCHIVE");
  command->footer(
      "Runs the noise model over a WAV file (16-bit, 24-bit or float; 8 to 384 kHz,\n"
      "resampled to the model's 48 kHz and back; every channel on its own) and writes\n"
      "OUT.wav in the input's format. OUT.wav appears only when it is complete; OUT may\n"
      "also be - (standard output), a device or a pipe, which get the finished file.\n\n"
      "Prints one summary line with the audio length, processing time and real-time\n"
      "factor; a progress bar on standard error for long files on a terminal.\n"
      "Errors are one line on standard error with a non-zero exit status.");
  return [opt] { return denoise_file(*opt); };
}

}  // namespace calvane::cli
