/*
 * Takes calls from the page, runs them and carries results and channel messages back. receive()
 * parses a call and either performs a shell service at once or posts a command to its route's
 * worker, whose result returns to the UI thread through post_. Channel messages from other threads
 * gather in outgoing_ under the mutex, and flush() turns them into one script. Document numbers
 * keep messages for a replaced page from reaching its successor.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace calvane::shell {

// Missing or null args become an empty object, so handlers can look up keys without checking the
// type first.
krv::Result<Call> parse_call(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return krv::Error("malformed call: expected {cmd: string, args?: object}");
  }
  Call call{message["cmd"].get<std::string>(), nlohmann::json::object()};
  if (const auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) return krv::Error("arguments of '" + call.name + "' must be a JSON object");
    call.args = *it;
  }
  return call;
}

std::optional<std::uint64_t> channel_id(const nlohmann::json& token) {
  if (!token.is_object()) return std::nullopt;
  const auto it = token.find("__calvane_channel");
  if (it == token.end() || !it->is_number_integer()) return std::nullopt;
  // The JSON library stores integers as signed or unsigned depending on how the value was made, so
  // both forms are read; negative ids and floats such as 7.5 are no channel.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto id = it->get<std::int64_t>();
  if (id < 0) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

namespace {

// A value written into the page's script: ASCII only, so no character can end
// the script or its string early (U+2028 did, before ES2019); text that is not
// UTF-8 shows as U+FFFD.
std::string script_literal(const ChannelMessage& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// A channel of one document. Messages and the final close share the bridge's
// one queue, so the page sees them in the order they were sent.
class Bridge::PageChannel final : public MeterChannel {
 public:
  PageChannel(std::shared_ptr<Bridge> bridge, std::uint64_t document, std::uint64_t id)
      : bridge_(std::move(bridge)), document_(document), id_(id) {}
  // Dropping the last reference is what closes the channel on the page; there is no separate close
  // call.
  ~PageChannel() override { bridge_->enqueue({document_, id_, std::nullopt}); }

  bool send(ChannelMessage message) override {
    // The text is built before enqueue() takes the lock. The result is false once the page is gone
    // or replaced, which tells the sender to stop.
    return bridge_->enqueue({document_, id_, script_literal(message)});
  }

 private:
  std::shared_ptr<Bridge> bridge_;
  std::uint64_t document_;
  std::uint64_t id_;
};

Bridge::Bridge(PostToUi post, std::vector<CommandRoute> commands, CommandHandler handler, UrlOpener opener)
    : post_(std::move(post)),
      commands_(std::move(commands)),
      handler_(std::move(handler)),
      opener_(std::move(opener)) {}

void Bridge::attach(Host* host) {
  host_ = host;
  std::lock_guard lock(mutex_);
  attached_ = true;
}

// May be called again: the second time there are no workers left to stop.
void Bridge::detach() {
  host_ = nullptr;
  {
    // The lock is released before the workers are stopped, since a command still running may need
    // it in enqueue() or resolve_channel(); holding it while waiting would deadlock.
    std::lock_guard lock(mutex_);
    attached_ = false;
    outgoing_.clear();
  }
  // After this no command runs, so whatever the handler uses may go.
  closed_ = true;
  for (auto& [name, worker] : workers_) worker->stop();
  workers_.clear();
}

void Bridge::new_document() {
  std::lock_guard lock(mutex_);
  // Old messages may stay queued; flush() skips them by their number.
  ++document_;
}

void Bridge::receive(const nlohmann::json& message, Reply reply) {
  auto call = parse_call(message);
  if (!call) return reply(call.take_error());
  // The prefix decides alone, so a command route whose name starts with it would never be reached.
  if (call->name.starts_with(kServicePrefix)) {
    const auto service = permitted_service(call->name);
    if (!service) return reply(krv::Error(refusal(call->name)));
    return run_service(*service, *call, reply);
  }
  const auto route = std::find_if(commands_.begin(), commands_.end(),
                                  [&](const CommandRoute& r) { return r.name == call->name; });
  if (route == commands_.end()) return reply(krv::Error("unknown command '" + call->name + "'"));
  run_command(*route, std::move(*call), std::move(reply));
}

void Bridge::run_service(Service service, const Call& call, const Reply& reply) {
  if (service != Service::open_url) {
    if (host_ != nullptr) host_->perform(service);
    return reply(ReplyJson(nullptr));
  }
  const auto url = call.args.find("url");
  if (url == call.args.end() || !url->is_string()) {
    return reply(krv::Error("shell:open_url needs a string 'url'"));
  }
  const auto text = url->get<std::string>();
  if (auto checked = check_openable_url(text); !checked) return reply(checked.take_error());
  if (auto opened = opener_(text); !opened) return reply(opened.take_error());
  reply(ReplyJson(nullptr));
}

void Bridge::run_command(const CommandRoute& route, Call call, Reply reply) {
  if (closed_) return reply(krv::Error("the window is closed"));
  // Routes naming the same worker share it and so run one after another. The lookup inserts an
  // empty slot, which must go again if no thread can be started, or detach() would call stop() on
  // null.
  auto& worker = workers_[route.worker];
  if (!worker) {
    try {
      worker = std::make_unique<SerialWorker>();
    } catch (const std::system_error& e) {
      workers_.erase(route.worker);
      return reply(krv::Error(std::string("cannot start a worker for the command: ") + e.what()));
    }
  }
  // The task holds a reference, so the bridge outlives a command that is queued or running.
  auto self = shared_from_this();
  worker->post([self, call = std::move(call), reply = std::move(reply)]() mutable {
    const ChannelResolver resolver = [self](const nlohmann::json& token) {
      return self->resolve_channel(token);
    };
    auto result = self->handler_(call.name, call.args, resolver);
    self->post_(
        [reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
  });
}

std::shared_ptr<MeterChannel> Bridge::resolve_channel(const nlohmann::json& token) {
  const auto id = channel_id(token);
  if (!id) return nullptr;
  std::uint64_t document = 0;
  {
    std::lock_guard lock(mutex_);
    // The channel belongs to the document current now; after the next new_document() its sends
    // return false.
    document = document_;
  }
  return std::make_shared<PageChannel>(shared_from_this(), document, *id);
}

bool Bridge::enqueue(Outgoing out) {
  std::lock_guard lock(mutex_);
  if (!attached_ || out.document != document_) return false;
  outgoing_.push_back(std::move(out));
  // One flush serves whatever arrives before it runs: fifty quick messages cost one script. post_
  // is called with the lock held, so it must queue the task and never run it in place, as flush()
  // takes the same lock.
  if (!flush_posted_) {
    flush_posted_ = true;
    post_([self = shared_from_this()] { self->flush(); });
  }
  return true;
}

void Bridge::flush() {
  std::vector<Outgoing> batch;
  std::uint64_t document = 0;
  {
    std::lock_guard lock(mutex_);
    // Queue and flag change under one lock, so a message arriving later posts a flush of its own.
    batch.swap(outgoing_);
    flush_posted_ = false;
    document = document_;
  }
  if (host_ == nullptr) return;
  // A message and a close on channel 7 give "c._emit(7,...);c._close(7);" inside a function that
  // returns at once if the page has no bridge object.
  std::string script = "(function(c){if(!c)return;";
  for (const auto& out : batch) {
    if (out.document != document) continue;
    const auto id = std::to_string(out.channel);
    script += out.message ? "c._emit(" + id + "," + *out.message + ");" : "c._close(" + id + ");";
  }
  script += "})(window.__calvane);";
  host_->run_script(script);
}

}  // namespace calvane::shell
