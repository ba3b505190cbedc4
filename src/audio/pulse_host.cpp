/*
 * Turns rows of the sound server's device table into devices and runs libpulse streams on them.
 * PulseHost fetches the table for a listing or a default lookup and wraps its rows in PulseDevice,
 * which checks the direction and hands its row to a new PulseStream. A stream is opened first and
 * played second: open() connects it corked and waits until it is ready, play() lets the callbacks
 * pass samples and uncorks it. From then on the loop's thread moves samples between libpulse and
 * the callbacks, with the stream's state guarded by that loop's lock.
 */
#include "audio/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

#include "audio/pulse_connection.h"

namespace calvane::audio {
namespace {

const char* direction_word(Direction direction) { return direction == Direction::input ? "input" : "output"; }

// A record or playback stream with buffers of BUFFER_MS, on a connection and
// loop thread of its own: the data callbacks run there, and nothing else
// does (the table's events run on the shared connection's thread).
class PulseStream final : public Stream {
 public:
  PulseStream(Direction direction, InputCallback input, OutputCallback output, ErrorCallback error)
      : direction_(direction),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}

  ~PulseStream() override {
    // The lock's scope ends before close(), which takes the lock itself and then joins a thread
    // that needs it to finish.
    if (conn_.loop() && stream_) {
      PulseConnection::Locked lock(conn_);
      // The callbacks go first: disconnecting changes the stream's state, and on_state would
      // report this deliberate end through error_ as the server's doing.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    conn_.close();  // joins the loop's thread: no callback runs after this
  }

  // Returns with the stream ready but corked. An early return leaves whatever was made so far to
  // the destructor, which copes with a missing stream_ or loop.
  krv::Result<void> open(const ServerDevice& device, StreamConfig config) {
    auto opened = conn_.open(direction_ == Direction::input ? "calvane-input" : "calvane-output",
                             [this](pa_context_state_t s) {
                               if (!PA_CONTEXT_IS_GOOD(s))
                                 fail("the connection to the sound server was lost");
                             });
    if (!opened) return opened;
    PulseConnection::Locked lock(conn_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec))
      return krv::Error("the sound server cannot run " + std::to_string(config.channels) + " channels at " +
                        std::to_string(config.rate) + " Hz");
    stream_ = pa_stream_new(conn_.context(), "Calvane", &spec, nullptr);
    if (!stream_) return krv::Error(conn_.last_error());
    frame_bytes_ = pa_frame_size(&spec);
    // Frames are worked out before bytes, so the size is a whole number of frames: 441 stereo
    // frames of 8 bytes make 3528 bytes.
    const auto buffer = static_cast<std::uint32_t>(config.rate * BUFFER_MS / 1000 * frame_bytes_);
    // Unset fields are the server's choice.
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1)};
    // Started corked: nothing plays or records before play().
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    // Set before connecting, so that no state change goes by without the signal the wait below
    // depends on.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    int connected = 0;
    if (direction_ == Direction::input) {
      attr.fragsize = buffer;
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      connected = pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags);
    } else {
      attr.tlength = OUTPUT_BUFFERS * buffer;
      attr.minreq = buffer;
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      connected = pa_stream_connect_playback(stream_, device.id.c_str(), &attr, flags, nullptr, nullptr);
    }
    // The state is read before each wait, under the lock, so a change cannot slip in between;
    // wait() gives the lock up while it sleeps. A connect call that failed at once and a stream
    // that failed later both leave with connected below zero.
    for (;;) {
      if (connected < 0) break;
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) {
        connected = -1;
        break;
      }
      conn_.wait();
    }
    if (connected < 0) {
      if (pa_context_errno(conn_.context()) == PA_ERR_NOENTITY)
        return krv::Error(std::string(direction_word(direction_)) + " device '" + device.label + "' is gone");
      return krv::Error(conn_.last_error());
    }
    // The server may grant another length than was asked, so the granted one counts: 7056 bytes at
    // 8 bytes a frame are 882 frames. Input keeps 0.
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
        granted && direction_ == Direction::output)
      buffered_ = static_cast<std::uint32_t>(granted->tlength / frame_bytes_);
    site_ = StreamSite{pa_stream_get_index(stream_), device.index};
    return krv::Ok{};
  }

  krv::Result<void> play() override {
    PulseConnection::Locked lock(conn_);
    // Must come before the on_write call below, which returns at once while this is false. It also
    // lets on_state report a stream that ends.
    playing_ = true;
    // The server asked for its first buffers at the connection, while the
    // stream did not play yet: they are given now, before it starts.
    if (direction_ == Direction::output) on_write(stream_, pa_stream_writable_size(stream_), this);
    // Lives on this stack frame, which is sound because finish() returns only once the operation
    // is no longer running. A finished operation means only that the server answered; `ok` holds
    // whether it agreed, and is read after finish() for that reason.
    struct Answer {
      const PulseConnection* conn;
      bool ok = false;
    } answer{&conn_};
    const auto answered = [](pa_stream*, int success, void* data) {
      auto* a = static_cast<Answer*>(data);
      a->ok = success != 0;
      a->conn->signal();
    };
    if (!conn_.finish(pa_stream_cork(stream_, 0, answered, &answer)) || !answer.ok)
      return krv::Error(conn_.last_error());
    return krv::Ok{};
  }

  // The server holds up to its target length of what the callback gave.
  std::uint32_t buffered_frames() const override { return buffered_; }
  std::optional<StreamSite> site() const override { return site_; }

 private:
  // On the loop's thread: the stream ends for good, said once.
  void fail(const std::string& why) {
    // One lost connection can arrive both through the context's hook and through on_state; the
    // first reason given is the one reported.
    if (failed_ || !error_) return;
    failed_ = true;
    error_(why);
  }

  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(s);
    // Before play() a failure is not reported here: the signal below wakes open(), which returns
    // it as its own error.
    if (self->playing_ && !PA_STREAM_IS_GOOD(state))
      self->fail(state == PA_STREAM_FAILED
                     ? "the sound server ended the stream (" + self->conn_.last_error() + ")"
                     : "the sound server ended the stream");
    self->conn_.signal();
  }

  // Empties the server's buffer fragment by fragment. The samples belong to libpulse and are valid
  // only until the drop, so the input callback must copy what it keeps. Fragments that arrive
  // before play(), like holes, are dropped unheard.
  static void on_read(pa_stream* s, std::size_t /*bytes*/, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* samples = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means there is nothing to read, and then nothing may be dropped either.
      if (pa_stream_peek(s, &samples, &bytes) < 0 || bytes == 0) return;
      // A hole (samples null) is what the server lost; it is skipped.
      if (samples && self->playing_)
        self->input_(std::span<const float>(static_cast<const float*>(samples), bytes / sizeof(float)));
      pa_stream_drop(s);
    }
  }

  // Fills up to `bytes` in as many turns as libpulse's buffers need, whole frames only. With
  // 8-byte frames, a request for 3528 bytes and a buffer of 2052, n is cut to 2048 (256 frames,
  // 512 floats) and 1480 bytes remain for the next turn.
  static void on_write(pa_stream* s, std::size_t bytes, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (!self->playing_) return;
    while (bytes >= self->frame_bytes_) {
      void* buffer = nullptr;
      std::size_t n = bytes;
      if (pa_stream_begin_write(s, &buffer, &n) < 0 || !buffer) return;
      n -= n % self->frame_bytes_;
      if (n == 0) {
        // A buffer that was begun but will not be written has to be handed back.
        pa_stream_cancel_write(s);
        return;
      }
      // The whole span is sent whatever the callback does with it, so the callback must fill all
      // of it, with silence if it has nothing else.
      self->output_(std::span<float>(static_cast<float*>(buffer), n / sizeof(float)));
      if (pa_stream_write(s, buffer, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // The min keeps the unsigned count from wrapping if the buffer was larger than what was left
      // to fill.
      bytes -= std::min(n, bytes);
    }
  }

  Direction direction_;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
  PulseConnection conn_;
  pa_stream* stream_ = nullptr;
  // Under the loop's lock (or on its thread) once open.
  std::size_t frame_bytes_ = sizeof(float);
  std::uint32_t buffered_ = 0;
  std::optional<StreamSite> site_;
  // Set once by play() and not cleared again; until then samples are neither taken nor given.
  bool playing_ = false;
  bool failed_ = false;
};

class PulseDevice final : public Device {
 public:
  explicit PulseDevice(ServerDevice row) : row_(std::move(row)) {}

  krv::Result<std::string> name() const override { return row_.label; }
  bool is_virtual() const override { return row_.is_virtual; }

  krv::Result<StreamConfig> default_config(Direction direction) const override {
    if (direction != row_.direction)
      return krv::Error(std::string("device has no ") + direction_word(direction));
    return StreamConfig{row_.channels, row_.rate};
  }

  // The server converts from float at any rate it can run.
  krv::Result<std::vector<ConfigRange>> supported_configs(Direction direction) const override {
    // A direction the device lacks gives an empty list here, where default_config() gives an
    // error.
    if (direction != row_.direction) return std::vector<ConfigRange>{};
    return std::vector<ConfigRange>{{row_.channels, SampleFormat::f32, 1, PA_RATE_MAX}};
  }

  krv::Result<std::unique_ptr<Stream>> build_input_stream(StreamConfig config, InputCallback data,
                                                          ErrorCallback error) override {
    return build(Direction::input, config, std::move(data), {}, std::move(error));
  }

  krv::Result<std::unique_ptr<Stream>> build_output_stream(StreamConfig config, OutputCallback data,
                                                           ErrorCallback error) override {
    return build(Direction::output, config, {}, std::move(data), std::move(error));
  }

 private:
  // The callback for the other direction is passed empty and is not called. The stream is on the
  // heap before open() because libpulse and the connection's hook keep its address; if open()
  // fails, destroying it undoes the partial work.
  krv::Result<std::unique_ptr<Stream>> build(Direction direction, StreamConfig config, InputCallback input,
                                             OutputCallback output, ErrorCallback error) {
    if (direction != row_.direction)
      return krv::Error(std::string("device has no ") + direction_word(direction));
    auto stream =
        std::make_unique<PulseStream>(direction, std::move(input), std::move(output), std::move(error));
    if (auto r = stream->open(row_, config); !r) return r.take_error();
    return std::unique_ptr<Stream>(std::move(stream));
  }

  ServerDevice row_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(std::shared_ptr<SharedSoundServer> server) : server_(std::move(server)) {}

  DevicePtr default_input_device() override { return default_device(Direction::input); }
  DevicePtr default_output_device() override { return default_device(Direction::output); }

  krv::Result<std::vector<DevicePtr>> devices() override {
    auto table = this->table();
    if (!table) return table.take_error();
    std::vector<DevicePtr> out;
    for (auto& row : table->devices) out.push_back(std::make_shared<PulseDevice>(std::move(row)));
    return out;
  }

 private:
  krv::Result<DeviceTable> table() {
    auto server = server_->get();
    if (!server) return server.take_error();
    return server.value()->devices();
  }

  // Null stands both for a table that could not be had and for a default that no row of this
  // direction matches.
  DevicePtr default_device(Direction direction) {
    auto table = this->table();
    if (!table) return nullptr;
    const std::string& id = direction == Direction::input ? table->default_input : table->default_output;
    for (auto& row : table->devices)
      if (row.direction == direction && row.id == id) return std::make_shared<PulseDevice>(std::move(row));
    return nullptr;
  }

  std::shared_ptr<SharedSoundServer> server_;
};

}  // namespace

std::shared_ptr<Host> make_pulse_host(std::shared_ptr<SharedSoundServer> server) {
  return std::make_shared<PulseHost>(std::move(server));
}

// Makes a server of its own, shared with no one else. The RtAudio host defines this same function,
// so a program can link only one of the two.
std::shared_ptr<Host> make_system_host() { return make_pulse_host(std::make_shared<SharedSoundServer>()); }

}  // namespace calvane::audio
