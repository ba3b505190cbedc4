// libpulse behind SoundServer: one context on a threaded main loop. Public
// calls take the loop's lock, send a request and wait for its answer (the
// loop's thread signals). Events are turned into ServerEvents on the loop's
// thread, with tables that give removed devices and moved streams their
// names, since the server only sends indexes; the device table is also what
// the catalogue lists.
#include "audio/sound_server.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/pulse_connection.h"

namespace calvane::audio {
namespace {

// Libpulse passes a null pointer for a missing string, and building a std::string from null is
// undefined, so null becomes an empty string here.
std::string text_of(const char* s) { return s ? s : ""; }

// The name the catalogue shows: the description, else the server's name.
std::string shown_name(const char* description, const char* name) {
  // An empty description counts as missing too, so a device shows a blank name only when the
  // server gave neither text.
  return description && *description ? description : text_of(name);
}

// Gives a number only when the whole property parses: "1234" gives 1234, while "12a", an empty
// value, a missing property or a null list gives nullopt. An event then carries no process rather
// than a wrong one.
std::optional<long> process_id(const pa_proplist* props) {
  const char* v = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(v, &end, 10);
  if (*end != '\0') return std::nullopt;
  return pid;
}

// The mark is how create_virtual_microphone() and remove_virtual_microphone() recognise their own
// devices in a listing: "output" on the sink, "input" on the source, empty on a device without the
// property.
std::string mark_of(const pa_proplist* props) {
  return text_of(props ? pa_proplist_gets(props, VIRTUAL_MICROPHONE_PROPERTY) : nullptr);
}

std::string property(const pa_proplist* props, const char* key) {
  return text_of(props ? pa_proplist_gets(props, key) : nullptr);
}

// What the server says of a sink that nothing is behind: PulseAudio's null
// sinks are of the "abstract" class; PipeWire's have no class and come from
// its null-sink factory.
bool null_sink(const pa_proplist* props) {
  const std::string device_class = property(props, PA_PROP_DEVICE_CLASS);
  return device_class == "abstract" ||
         (device_class.empty() && property(props, "factory.name") == "support.null-audio-sink");
}

// A sink or source as the table keeps it: what the catalogue lists, and what
// the virtual microphone's creation and removal need.
struct DeviceRow {
  ServerDevice device;
  std::uint32_t owner_module = PA_INVALID_INDEX;
  std::string mark;     // the value of VIRTUAL_MICROPHONE_PROPERTY
  std::string monitor;  // sinks: the monitor source's name
};

DeviceRow row_of(const pa_sink_info& i) {
  const std::string mark = mark_of(i.proplist);
  return {{Direction::output, i.index, text_of(i.name), shown_name(i.description, i.name),
           i.sample_spec.channels, i.sample_spec.rate, !mark.empty() || null_sink(i.proplist)},
          i.owner_module,
          mark,
          text_of(i.monitor_source_name)};
}

DeviceRow row_of(const pa_source_info& i) {
  const std::string mark = mark_of(i.proplist);
  return {{Direction::input, i.index, text_of(i.name), shown_name(i.description, i.name),
           i.sample_spec.channels, i.sample_spec.rate,
           !mark.empty() || i.monitor_of_sink != PA_INVALID_INDEX ||
               property(i.proplist, PA_PROP_DEVICE_CLASS) == "monitor"},
          i.owner_module,
          mark,
          {}};
}

class PulseServer;

// The handle a caller keeps for as long as it wants events; destroying it ends the watch. It holds
// the server weakly, so a forgotten watch does not keep the connection open.
class PulseWatch final : public ServerWatch {
 public:
  PulseWatch(std::weak_ptr<PulseServer> server, std::uint64_t id) : server_(std::move(server)), id_(id) {}
  ~PulseWatch() override;

 private:
  std::weak_ptr<PulseServer> server_;
  std::uint64_t id_;
};

class PulseServer final : public SoundServer, public std::enable_shared_from_this<PulseServer> {
 public:
  PulseServer() = default;
  ~PulseServer() override {
    if (conn_.loop()) {
      Locked lock(conn_);
      for (pa_operation* op : asked_) pa_operation_unref(op);
      asked_.clear();
    }
    conn_.close();
  }

  krv::Result<void> connect() {
    return conn_.open("calvane-pulse", [this](pa_context_state_t s) { on_state(s); });
  }

  bool connected() const override {
    Locked lock(conn_);
    return conn_.ready();
  }

  krv::Result<DeviceTable> devices() override {
    if (conn_.in_loop_thread()) return krv::Error("a sound-server callback cannot list the devices");
    if (!subscribed_.load()) {
      // Once; listings after it need not wait for a virtual microphone
      // being made.
      std::lock_guard serial(requests_);
      Locked lock(conn_);
      if (auto r = subscribed(); !r) return r.take_error();
    }
    Locked lock(conn_);
    if (auto r = ready(); !r) return r.take_error();
    if (auto r = sync(); !r) return r.take_error();
    DeviceTable table;
    for (const auto& [_, row] : sources_) table.devices.push_back(row.device);
    for (const auto& [_, row] : sinks_) table.devices.push_back(row.device);
    table.default_output = default_sink_;
    table.default_input = default_source_;
    return table;
  }

  krv::Result<std::unique_ptr<ServerWatch>> watch(ServerEventCallback callback) override {
    if (conn_.in_loop_thread()) return krv::Error("a sound-server callback cannot start a watch");
    std::lock_guard serial(requests_);
    Locked lock(conn_);
    if (auto r = subscribed(); !r) return r.take_error();
    const std::uint64_t id = next_watch_++;
    watchers_.emplace(id, std::move(callback));
    return std::unique_ptr<ServerWatch>(std::make_unique<PulseWatch>(weak_from_this(), id));
  }

  void unwatch(std::uint64_t id) {
    if (conn_.in_loop_thread()) {
      watchers_.erase(id);
      return;
    }
    Locked lock(conn_);
    watchers_.erase(id);
  }

  krv::Result<VirtualMicrophone> create_virtual_microphone(const VirtualMicrophoneSpec& spec) override;
  krv::Result<int> remove_virtual_microphone() override;

 private:
  friend class PulseWatch;
  using Locked = PulseConnection::Locked;

  std::string last_error() const { return conn_.last_error(); }
  bool finish(pa_operation* op) { return conn_.finish(op); }

  // Under the loop's lock.
  krv::Result<void> ready() const {
    if (conn_.ready()) return krv::Ok{};
    return krv::Error("the connection to the sound server was lost");
  }

  // Under requests_ and the loop's lock: connected, with the table kept.
  krv::Result<void> subscribed() {
    if (auto r = ready(); !r) return r;
    return subscribed_.load() ? krv::Result<void>(krv::Ok{}) : subscribe();
  }

  // --- requests (under the loop's lock, off the loop's thread) ---

  // The table's rows of one direction, once the server's earlier events
  // are in.
  krv::Result<std::vector<DeviceRow>> rows(Direction direction) {
    if (auto r = sync(); !r) return r.take_error();
    std::vector<DeviceRow> out;
    for (const auto& [_, row] : direction == Direction::output ? sinks_ : sources_) out.push_back(row);
    return out;
  }

  // The device a module just made. The server's answer to the loading may
  // come before the device is listed (seen on PipeWire under load), so this
  // asks again for a while, letting go of the loop between asks.
  krv::Result<std::optional<DeviceRow>> listed_from(Direction direction, std::uint32_t module) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto listed = rows(direction);
      if (!listed) return listed.take_error();
      for (auto& r : *listed)
        if (r.owner_module == module) return std::optional<DeviceRow>(std::move(r));
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<DeviceRow>();
      pa_threaded_mainloop_unlock(conn_.loop());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pa_threaded_mainloop_lock(conn_.loop());
    }
  }

  struct Loading {
    PulseServer* self;
    // Starts out invalid, so that only an answer with a real module index counts as a success.
    std::uint32_t index = PA_INVALID_INDEX;
  };

  krv::Result<std::uint32_t> load_module(const char* module, const std::string& args) {
    Loading loading{this};
    pa_operation* op = pa_context_load_module(
        conn_.context(), module, args.c_str(),
        [](pa_context*, std::uint32_t index, void* data) {
          auto* l = static_cast<Loading*>(data);
          l->index = index;
          l->self->conn_.signal();
        },
        &loading);
    if (!finish(op) || loading.index == PA_INVALID_INDEX) return krv::Error(last_error());
    return loading.index;
  }

  // The answer of a request that only succeeds or fails.
  struct Success {
    PulseServer* self;
    bool ok = false;
    static void on_answer(pa_context*, int success, void* data) {
      auto* s = static_cast<Success*>(data);
      s->ok = success != 0;
      s->self->conn_.signal();
    }
  };

  bool unload_module(std::uint32_t index) {
    Success unloaded{this};
    return finish(pa_context_unload_module(conn_.context(), index, &Success::on_answer, &unloaded)) &&
           unloaded.ok;
  }

  // --- events (on the loop's thread) ---

  krv::Result<void> subscribe() {
    pa_context_set_subscribe_callback(conn_.context(), &PulseServer::on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
    Success subscribed{this};
    if (!finish(pa_context_subscribe(conn_.context(), mask, &Success::on_answer, &subscribed)) ||
        !subscribed.ok)
      return krv::Error("the sound server refused to report its events (" + last_error() + ")");
    // What is there now, so that later removals and moves have names. The
    // answers are processed like events, but nothing is reported for them.
    seeding_ = true;
    const bool seeded =
        finish(pa_context_get_sink_info_list(conn_.context(), &PulseServer::on_sink, this)) &&
        finish(pa_context_get_source_info_list(conn_.context(), &PulseServer::on_source, this)) &&
        finish(pa_context_get_sink_input_info_list(conn_.context(), &PulseServer::on_sink_input, this)) &&
        finish(
            pa_context_get_source_output_info_list(conn_.context(), &PulseServer::on_source_output, this)) &&
        finish(pa_context_get_server_info(conn_.context(), &PulseServer::on_server, this));
    seeding_ = false;
    if (!seeded) return krv::Error("the sound server did not list its devices (" + last_error() + ")");
    subscribed_ = true;
    return krv::Ok{};
  }

  void emit(const ServerEvent& event) {
    if (seeding_) return;
    // The callbacks may remove watches while this runs, which would invalidate an iterator over
    // the map. The ids are copied first and each is looked up again just before its call.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, _] : watchers_) ids.push_back(id);
    for (std::uint64_t id : ids) {
      auto it = watchers_.find(id);
      if (it == watchers_.end()) continue;        // an earlier callback ended this watch
      ServerEventCallback callback = it->second;  // the callback may destroy its own watch
      callback(event);
    }
  }

  void on_state(pa_context_state_t s) {
    if (!PA_CONTEXT_IS_GOOD(s) && subscribed_ && !lost_) {
      lost_ = true;
      ServerEvent e;
      e.subject = ServerEvent::Subject::lost;
      e.change = ServerChange::removed;
      emit(e);
    }
  }

  // Once the server has answered a request sent now, every event it sent
  // before has arrived; what those events asked for is then awaited too.
  krv::Result<void> sync() {
    if (!finish(pa_context_get_server_info(conn_.context(), &PulseServer::on_server, this)))
      return krv::Error("the sound server did not list its devices (" + last_error() + ")");
    for (forget_answered(); !asked_.empty(); forget_answered()) conn_.wait();
    return krv::Ok{};
  }

  void forget_answered() {
    std::erase_if(asked_, [](pa_operation* op) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(op);
      return true;
    });
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool removed = type == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation* op = nullptr;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed) self->device_gone(self->sinks_, Direction::output, index);
        else op = pa_context_get_sink_info_by_index(c, index, &PulseServer::on_sink, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) self->device_gone(self->sources_, Direction::input, index);
        else op = pa_context_get_source_info_by_index(c, index, &PulseServer::on_source, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed) self->stream_gone(index);
        else op = pa_context_get_sink_input_info(c, index, &PulseServer::on_sink_input, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed) self->stream_gone(index | SOURCE_OUTPUT_BIT);
        else op = pa_context_get_source_output_info(c, index, &PulseServer::on_source_output, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        op = pa_context_get_server_info(c, &PulseServer::on_server, self);
        break;
      default: break;
    }
    self->forget_answered();
    if (op) self->asked_.push_back(op);
  }

  // Playback and recording streams share one map; recording streams' keys
  // carry this bit (server indexes stay far below it).
  static constexpr std::uint64_t SOURCE_OUTPUT_BIT = std::uint64_t{1} << 32;

  struct StreamRow {
    Direction direction;
    std::uint32_t device;  // the sink's or source's index
    std::optional<long> pid;
  };

  void device_seen(std::map<std::uint32_t, DeviceRow>& table, DeviceRow row) {
    auto it = table.find(row.device.index);
    ServerEvent e;
    e.subject = ServerEvent::Subject::device;
    e.direction = row.device.direction;
    e.index = row.device.index;
    e.device = row.device.label;
    if (it == table.end()) {
      table.emplace(row.device.index, std::move(row));
      e.change = ServerChange::added;
    } else if (it->second.device.label != row.device.label) {
      it->second = std::move(row);
      e.change = ServerChange::changed;
    } else {
      it->second = std::move(row);
      return;  // volume, state and the like
    }
    emit(e);
  }

  void device_gone(std::map<std::uint32_t, DeviceRow>& table, Direction direction, std::uint32_t index) {
    auto it = table.find(index);
    if (it == table.end()) return;
    ServerEvent e;
    e.subject = ServerEvent::Subject::device;
    e.change = ServerChange::removed;
    e.direction = direction;
    e.index = index;
    e.device = std::move(it->second.device.label);
    table.erase(it);
    emit(e);
  }

  std::string device_name(Direction direction, std::uint32_t index) const {
    const auto& cache = direction == Direction::output ? sinks_ : sources_;
    auto it = cache.find(index);
    return it == cache.end() ? std::string() : it->second.device.label;
  }

  void stream_seen(std::uint64_t key, StreamRow row) {
    ServerEvent e;
    e.subject = ServerEvent::Subject::stream;
    e.direction = row.direction;
    e.index = static_cast<std::uint32_t>(key);
    e.device = device_name(row.direction, row.device);
    e.device_index = row.device;
    e.process_id = row.pid;
    auto it = streams_.find(key);
    if (it == streams_.end()) {
      e.change = ServerChange::added;
      streams_.emplace(key, row);
    } else if (it->second.device != row.device && row.device != PA_INVALID_INDEX) {
      // PipeWire unlinks a stream on its way to another device: only where
      // it arrives is a move.
      e.change = ServerChange::changed;
      it->second = row;
    } else {
      return;
    }
    emit(e);
  }

  void stream_gone(std::uint64_t key) {
    auto it = streams_.find(key);
    if (it == streams_.end()) return;
    ServerEvent e;
    e.subject = ServerEvent::Subject::stream;
    e.change = ServerChange::removed;
    e.direction = it->second.direction;
    e.index = static_cast<std::uint32_t>(key);
    e.device = device_name(it->second.direction, it->second.device);
    e.device_index = it->second.device;
    e.process_id = it->second.pid;
    streams_.erase(it);
    emit(e);
  }

  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (eol == 0 && i) self->device_seen(self->sinks_, row_of(*i));
    if (eol != 0) self->conn_.signal();
  }

  static void on_source(pa_context*, const pa_source_info* i, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (eol == 0 && i) self->device_seen(self->sources_, row_of(*i));
    if (eol != 0) self->conn_.signal();
  }

  static void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (eol == 0 && i) self->stream_seen(i->index, {Direction::output, i->sink, process_id(i->proplist)});
    if (eol != 0) self->conn_.signal();
  }

  static void on_source_output(pa_context*, const pa_source_output_info* i, int eol, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (eol == 0 && i)
      self->stream_seen(i->index | SOURCE_OUTPUT_BIT, {Direction::input, i->source, process_id(i->proplist)});
    if (eol != 0) self->conn_.signal();
  }

  static void on_server(pa_context*, const pa_server_info* i, void* data) {
    auto* self = static_cast<PulseServer*>(data);
    if (i) {
      std::string sink = text_of(i->default_sink_name), source = text_of(i->default_source_name);
      if (sink != self->default_sink_ || source != self->default_source_) {
        self->default_sink_ = std::move(sink);
        self->default_source_ = std::move(source);
        ServerEvent e;
        e.subject = ServerEvent::Subject::defaults;
        self->emit(e);
      }
    }
    self->conn_.signal();
  }

  PulseConnection conn_;
  std::mutex requests_;  // one creation, removal or subscription at a time

  // Under the loop's lock (or on its thread) from here on.
  std::atomic<bool> subscribed_{false};  // set once, under the loop's lock
  bool seeding_ = false;
  bool lost_ = false;
  std::uint64_t next_watch_ = 1;
  std::map<std::uint64_t, ServerEventCallback> watchers_;
  std::map<std::uint32_t, DeviceRow> sinks_;
  std::map<std::uint32_t, DeviceRow> sources_;
  std::map<std::uint64_t, StreamRow> streams_;
  std::string default_sink_;
  std::string default_source_;
  std::vector<pa_operation*> asked_;  // what events asked the server for, not yet answered
};

PulseWatch::~PulseWatch() {
  if (auto server = server_.lock()) server->unwatch(id_);
}

// Module arguments quote the names; a quote or backslash in them would end
// the quoting early.
bool quotable(std::string_view s) { return !s.empty() && s.find_first_of("'\"\\") == std::string_view::npos; }

// Gives the first row with the mark, or null. The pointer leads into rows, so it is valid only
// while that vector lives unchanged.
const DeviceRow* marked(const std::vector<DeviceRow>& rows, std::string_view mark) {
  for (const auto& r : rows)
    if (r.mark == mark) return &r;
  return nullptr;
}

krv::Result<VirtualMicrophone> PulseServer::create_virtual_microphone(const VirtualMicrophoneSpec& spec) {
  if (conn_.in_loop_thread())
    return krv::Error("a sound-server callback cannot create the virtual microphone");
  for (const std::string* s : {&spec.output, &spec.input, &spec.sink_id, &spec.source_id})
    if (!quotable(*s)) return krv::Error("invalid name for the virtual microphone: '" + *s + "'");
  const auto refused = [this](const char* part) {
    return krv::Error("the sound server refused to create the virtual microphone" + std::string(part) + " (" +
                      last_error() + ")");
  };

  std::lock_guard serial(requests_);
  Locked lock(conn_);
  if (auto r = subscribed(); !r) return r.take_error();
  auto sinks = rows(Direction::output);
  if (!sinks) return sinks.take_error();
  auto sources = rows(Direction::input);
  if (!sources) return sources.take_error();

  const DeviceRow* sink = marked(*sinks, "output");
  const DeviceRow* source = marked(*sources, "input");
  if (sink && source)
    return VirtualMicrophone{sink->device.label, source->device.label, sink->device.id, source->device.id,
                             false};
  if (!sink && source && source->owner_module != PA_INVALID_INDEX) {
    // A source of ours without its sink records nothing; it is made anew.
    if (!unload_module(source->owner_module)) return refused("");
    source = nullptr;
  }

  VirtualMicrophone made;
  made.created = true;
  std::optional<std::uint32_t> new_sink_module;
  std::string monitor;
  if (sink) {
    made.output = sink->device.label;
    made.sink_id = sink->device.id;
    monitor = sink->monitor;
  } else {
    const std::string args =
        "sink_name=" + spec.sink_id + " rate=" + std::to_string(spec.rate) +
        " channels=1 channel_map=mono format=float32le norewinds=1 sink_properties='device.description=\"" +
        spec.output + "\" " + VIRTUAL_MICROPHONE_PROPERTY + "=output device.icon_name=audio-card'";
    auto module = load_module("module-null-sink", args);
    if (!module) return refused("'s output");
    new_sink_module = *module;
    auto row = listed_from(Direction::output, *module);
    if (!row || !*row) {
      unload_module(*module);
      return row ? krv::Error("the virtual microphone's output did not appear on the sound server")
                 : row.take_error();
    }
    made.output = (*row)->device.label;
    made.sink_id = (*row)->device.id;
    monitor = (*row)->monitor;
  }

  const std::string args = "source_name=" + spec.source_id + " master=" + monitor +
                           " source_properties='device.description=\"" + spec.input + "\" " +
                           VIRTUAL_MICROPHONE_PROPERTY + "=input device.icon_name=audio-input-microphone'";
  auto module = load_module("module-remap-source", args);
  krv::Result<std::optional<DeviceRow>> row = std::optional<DeviceRow>();
  if (module) row = listed_from(Direction::input, *module);
  if (!module || !row || !*row) {
    krv::Error error = !module ? refused("")
                       : !row  ? row.take_error()
                               : krv::Error("the virtual microphone did not appear on the sound server");
    if (module) unload_module(*module);
    if (new_sink_module) unload_module(*new_sink_module);
    return error;
  }
  made.input = (*row)->device.label;
  made.source_id = (*row)->device.id;
  return made;
}

krv::Result<int> PulseServer::remove_virtual_microphone() {
  if (conn_.in_loop_thread())
    return krv::Error("a sound-server callback cannot remove the virtual microphone");
  std::lock_guard serial(requests_);
  Locked lock(conn_);
  if (auto r = subscribed(); !r) return r.take_error();
  int removed = 0;
  // The microphones first: a sink's removal would otherwise take them along
  // uncounted.
  for (Direction direction : {Direction::input, Direction::output}) {
    auto listed = rows(direction);
    if (!listed) return listed.take_error();
    for (const auto& r : *listed) {
      if (r.mark != (direction == Direction::input ? "input" : "output")) continue;
      if (r.owner_module == PA_INVALID_INDEX || !unload_module(r.owner_module))
        return krv::Error("the sound server refused to remove '" + r.device.label + "' (" + last_error() +
                          ")");
      ++removed;
    }
  }
  return removed;
}

}  // namespace

krv::Result<std::shared_ptr<SoundServer>> connect_sound_server() {
  auto server = std::make_shared<PulseServer>();
  // On failure the only owner goes out of scope here, and the destructor releases whatever
  // connect() had set up.
  if (auto r = server->connect(); !r) return r.take_error();
  return std::shared_ptr<SoundServer>(std::move(server));
}

// The ordered type keeps the keys in this order. The server's own ids, sink_id and source_id, are
// left out.
nlohmann::ordered_json to_json(const VirtualMicrophone& microphone) {
  return {{"output", microphone.output}, {"input", microphone.input}, {"created", microphone.created}};
}

krv::Result<std::shared_ptr<SoundServer>> SharedSoundServer::get() {
  // Held while connecting, so callers that arrive together share one new connection instead of
  // opening one each.
  std::lock_guard lock(mutex_);
  if (server_ && server_->connected()) return server_;
  auto server = connect_sound_server();
  if (!server) return server.take_error();
  // A lost server is replaced only after the new connection works. Holders of the old object keep
  // it, and its watches do not carry over: each caller must start new ones on the new server.
  server_ = std::move(server.value());
  return server_;
}

}  // namespace calvane::audio
