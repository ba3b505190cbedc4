// The shell on GTK 3 and WebKitGTK 4.1. Declared here (rather than hidden in
// the .cpp) so the real-window tests can reach the widgets.
//
// Threads: GTK's main thread only, as for every GTK and WebKit call;
// the command workers reach the window by posting to the main loop.

#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/bridge.h"
#include "shell/shell.h"

namespace calvane::shell {

class GtkShell final : public Shell, private Host {
 public:
  static krv::Result<std::unique_ptr<GtkShell>> create(ShellConfig config);
  ~GtkShell() override;

  krv::Result<void> run() override;
  void close() override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool closed() const { return window_ == nullptr; }

 private:
  explicit GtkShell(ShellConfig config);
  krv::Result<void> build();

  void perform(Service service) override;
  void run_script(const std::string& script) override;

  void start_dragging();
  void update_shape();
  void serve(WebKitURISchemeRequest* request);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_destroyed();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  ShellConfig config_;
  std::shared_ptr<Bridge> bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

}  // namespace calvane::shell
