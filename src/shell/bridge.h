// Routes the page's calls: shell services on the UI thread, the program's
// commands on their route's serial worker so the window never waits for them;
// replies and channel messages go back on the UI thread. Platform-neutral: the platform
// supplies a way to post to its UI thread and a Host for the window itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "krv/result.h"
#include "shell/serial_worker.h"
#include "shell/services.h"
#include "shell/shell.h"

namespace calvane::shell {

// The window side of the bridge; used on the UI thread only.
class Host {
 public:
  virtual ~Host() = default;
  virtual void perform(Service service) = 0;  // everything but open_url
  virtual void run_script(const std::string& script) = 0;
};

// Queues a task for the UI thread. Callable from any thread, at any time.
using PostToUi = std::function<void(std::function<void()>)>;

struct Call {
  std::string name;
  nlohmann::json args;  // always an object
};

// {cmd: string, args?: object|null} as the page's invoke() sends it.
krv::Result<Call> parse_call(const nlohmann::json& message);

// The channel id in a token the page made with channel(), if it is one.
std::optional<std::uint64_t> channel_id(const nlohmann::json& token);

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  using Reply = std::function<void(krv::Result<ReplyJson>)>;

  Bridge(PostToUi post, std::vector<CommandRoute> commands, CommandHandler handler, UrlOpener opener);

  // UI thread. attach() once the window exists; detach() when it is gone:
  // later replies are dropped and channels report the page as gone, calls not
  // yet started are dropped and the one running on each worker is waited for.
  void attach(Host* host);
  void detach();
  // UI thread: the page was replaced, so its channels are gone.
  void new_document();

  // UI thread. reply is called exactly once, on the UI thread.
  void receive(const nlohmann::json& message, Reply reply);

  // Any thread.
  std::shared_ptr<MeterChannel> resolve_channel(const nlohmann::json& token);

 private:
  class PageChannel;
  struct Outgoing {
    std::uint64_t document;
    std::uint64_t channel;
    std::optional<std::string> message;  // none: close the channel
  };

  void run_service(Service service, const Call& call, const Reply& reply);
  void run_command(const CommandRoute& route, Call call, Reply reply);
  bool enqueue(Outgoing out);
  void flush();

  PostToUi post_;
  std::vector<CommandRoute> commands_;
  CommandHandler handler_;
  UrlOpener opener_;
  Host* host_ = nullptr;                                          // UI thread only
  std::map<std::string, std::unique_ptr<SerialWorker>> workers_;  // UI thread only; made on first use
  bool closed_ = false;                                           // UI thread only

  std::mutex mutex_;  // guards the fields below
  bool attached_ = false;
  std::uint64_t document_ = 0;
  std::vector<Outgoing> outgoing_;
  bool flush_posted_ = false;
};

}  // namespace calvane::shell
