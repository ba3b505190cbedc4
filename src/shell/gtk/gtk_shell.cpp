/*
 * Shows the page in a GTK window with a WebKit view and connects it to the bridge. create() starts
 * GTK and build() sets up web context, view and window in that order; run() then blocks in the
 * main loop until the window is destroyed. The page's files are served from the asset bundle
 * through a custom URI scheme, and its script messages go to Bridge::receive(), with replies
 * arriving later on the same thread. GTK and WebKit are touched on the main thread, which other
 * threads reach through post_to_main(). on_destroyed() clears the window pointers, and the methods
 * called back later check them for null.
 */
#include "shell/gtk/gtk_shell.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <embedded/page_bridge_js.h>

#include "shell/shape.h"

namespace calvane::shell {
namespace {

constexpr const char* kScheme = "calvane";
constexpr const char* kOrigin = "calvane://app";
constexpr const char* kHandlerName = "calvane";

// Works from any thread, as GLib locks its main context. The function is moved to the heap and
// freed by the destroy callback, so it is released even if the source is removed without having
// run. The default priority puts tasks ahead of idle work.
void post_to_main(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_app_uri(const char* uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri != nullptr && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Returns a reference the caller owns, or null when the data is not a readable PNG.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so it needs a reference of its own to survive the unref below.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  if (loader != nullptr) g_object_unref(loader);
  return pixbuf;
}

}  // namespace

GtkShell::GtkShell(ShellConfig config) : config_(std::move(config)) {
  UrlOpener opener = config_.open_url ? config_.open_url : UrlOpener(open_with_system);
  // Commands and handler are copied because config_ stays in use for the shell's whole life.
  bridge_ = std::make_shared<Bridge>(post_to_main, config_.commands, config_.handler, std::move(opener));
}

// Destroying a live window runs on_destroyed(), which detaches the bridge. The second detach()
// covers a shell whose build() failed before there was a window. Queued tasks may keep the bridge
// alive longer than this object, so it must not hold on to the host.
GtkShell::~GtkShell() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  bridge_->detach();
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

krv::Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellConfig config) {
  // The desktop file finds the window by this name (its StartupWMClass).
  if (!config.app_id.empty()) g_set_prgname(config.app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return krv::Error("cannot open the display");
  // Comes before build(), so the class is in place when the window is realized.
  if (!config.app_id.empty()) gdk_set_program_class(config.app_id.c_str());
  std::unique_ptr<GtkShell> shell(new GtkShell(std::move(config)));
  // On failure the unique_ptr destroys the half-built shell, so the destructor has to cope with
  // members that are still null.
  if (auto built = shell->build(); !built) return built.take_error();
  return shell;
}

krv::Result<void> GtkShell::build() {
  // Checked here because resolve() would quietly answer a missing start page with /index.html.
  if (!config_.assets.contains(config_.start_path)) {
    return krv::Error("the embedded page has no " + config_.start_path);
  }
  if (!config_.product.empty()) g_set_application_name(config_.product.c_str());
  loop_ = g_main_loop_new(nullptr, FALSE);

  // Ephemeral: the application keeps nothing between runs.
  context_ = webkit_web_context_new_ephemeral();
  // One local page: no caches worth their memory.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The context keeps a bare `this`, so the shell has to outlive the requests it answers.
  webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Pages from a custom scheme are not a secure context by default, and web features limited to
  // one would be missing; the next call lets CORS requests reach the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content_ = webkit_user_content_manager_new();
  const auto js = embedded::page_bridge_js();
  // WebKit expects a terminated C string, which the embedded bytes alone do not promise.
  const std::string source(reinterpret_cast<const char*>(js.data()), js.size());
  // Injected at document start, so the bridge object exists before the page's own scripts run;
  // frames inside the page do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The part after "::" has to equal kHandlerName, or messages would arrive with nobody listening.
  // The signal is connected before the handler is registered, so no message falls in between.
  g_signal_connect(content_, "script-message-with-reply-received::calvane", G_CALLBACK(on_script_message),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                              nullptr)) {
    return krv::Error("cannot register the command bridge");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config_.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // One small card with a canvas: drawn directly it costs a fraction of what
  // GL compositing does, and where GL is software (no GPU, remote desktops)
  // compositing kept most of a core busy while the window sat idle.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Context and content manager can only be given at construction, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  // With zero alpha, whatever the page leaves unpainted shows the window behind it.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     // Requests such as camera or location are turned down without asking; TRUE
                     // keeps the default handler from running.
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self) -> gboolean {
                     // TRUE suppresses the menu, so it appears only with developer tools on.
                     return !static_cast<GtkShell*>(self)->config_.developer_tools;
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // Commit is the moment the new page replaces the old one. The first load
                     // counts too, so the first page is document 1.
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<GtkShell*>(self)->bridge_->new_document();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                     std::fprintf(stderr, "the page's web process ended; reloading the page\n");
                     // The reload commits a new document, which also retires the channels of the
                     // page that died.
                     webkit_web_view_reload(view);
                   }),
                   nullptr);
  // The web process starts with the load: it takes longest to be ready, so
  // it starts before the window is built.
  bridge_->attach(this);
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + config_.start_path).c_str());

  const WindowSpec& spec = config_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), spec.label.c_str());
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  // A window that cannot be resized takes its size from what its content requests and ignores the
  // default size, so the view asks for the same numbers.
  gtk_widget_set_size_request(GTK_WIDGET(view_), spec.width, spec.height);
  gtk_window_set_resizable(window_, spec.resizable);
  gtk_window_set_decorated(window_, spec.decorated);
  gtk_window_set_deletable(window_, spec.closable);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(window_, FALSE);
  GList* icons = nullptr;
  for (const auto& png : spec.icons) {
    // An icon that fails to decode is skipped; the window then uses the others.
    if (GdkPixbuf* icon = pixbuf_from_png(png)) icons = g_list_append(icons, icon);
  }
  gtk_window_set_icon_list(window_, icons);
  // The window holds its own references to the icons, so the list and ours can go.
  g_list_free_full(icons, g_object_unref);

  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    // The visual must be set before the window is realized by gtk_widget_show_all() below. Without
    // an RGBA visual the window keeps its default one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_save(cr);
                       cairo_set_source_rgba(cr, 0, 0, 0, 0);
                       // SOURCE replaces the pixels; with the default operator, painting zero
                       // alpha would change nothing. Returning FALSE lets the view draw on top
                       // afterwards.
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_paint(cr);
                       cairo_restore(cr);
                       return FALSE;
                     }),
                     nullptr);
    // A compositor can start or stop while the program runs. This connection sits on the screen
    // and not on the window, so on_destroyed() has to remove it by hand.
    g_signal_connect_swapped(screen, "composited-changed",
                             G_CALLBACK(+[](GtkShell* self) { self->update_shape(); }), this);
    update_shape();
  }
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* ev, gpointer self) -> gboolean {
                     const auto& s = static_cast<GtkShell*>(self)->config_.window;
                     // The window manager can maximize a window by its own shortcuts, past
                     // perform(); this reverts it.
                     if (!s.maximizable && (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
                       gtk_window_unmaximize(GTK_WINDOW(w));
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](GtkShell* self) { self->on_destroyed(); }),
                           this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  return {};
}

krv::Result<void> GtkShell::run() {
  // A quit sent before the loop runs has no effect, so running it after the window is gone would
  // block forever.
  if (closed()) return krv::Error("the window is already closed");
  g_main_loop_run(loop_);
  return {};
}

void GtkShell::close() {
  // Asks the way the title bar button does; the window is destroyed later from the main loop,
  // which leads to on_destroyed().
  if (window_ != nullptr) gtk_window_close(window_);
}

void GtkShell::on_destroyed() {
  // Drop the signal connection on the screen, which outlives the window.
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
  // The pointers are cleared before detach(), which may wait for running commands, so script or
  // service calls from here on find no window. The loop is quit last, so run() returns after those
  // commands have ended.
  window_ = nullptr;
  view_ = nullptr;
  bridge_->detach();
  g_main_loop_quit(loop_);
}

// The page may ask for anything; the window's settings decide whether it happens, and a refused
// request passes silently.
void GtkShell::perform(Service service) {
  if (window_ == nullptr) return;
  switch (service) {
    case Service::minimize:
      if (config_.window.minimizable) gtk_window_iconify(window_);
      break;
    case Service::close:
      if (config_.window.closable) close();
      break;
    case Service::start_dragging: start_dragging(); break;
    case Service::toggle_maximize:
      if (!config_.window.maximizable) break;
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
      break;
    // The bridge handles this one itself and does not pass it on.
    case Service::open_url: break;
  }
}

void GtkShell::start_dragging() {
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_))));
  // The move takes screen coordinates, so the pointer is read relative to the root window.
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window_)));
  GdkModifierType state{};
  gint x = 0;
  gint y = 0;
  gdk_window_get_device_position(root, pointer, &x, &y, &state);
  // The press that asked for the drag may already be over; a drag without a
  // held button would leave the window stuck to the pointer.
  if ((state & GDK_BUTTON1_MASK) == 0) return;
  // Button 1 matches the mask tested above; the window manager follows the pointer from here until
  // it is released.
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

void GtkShell::update_shape() {
  if (window_ == nullptr) return;
  const WindowSpec& spec = config_.window;
  GtkWidget* widget = GTK_WIDGET(window_);
  // With a compositor the alpha channel makes the corners, and a null region removes a shape set
  // earlier. Without one there is no blending, so the corners are cut out of the window itself.
  if (gdk_screen_is_composited(gtk_widget_get_screen(widget)) || spec.shape_radius <= 0) {
    gtk_widget_shape_combine_region(widget, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  // Each span is a strip one pixel high; their union is the visible area.
  for (const Span& span : rounded_rect_spans(spec.width, spec.height, spec.shape_inset, spec.shape_radius)) {
    const cairo_rectangle_int_t rect{span.x, span.y, span.width, 1};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

void GtkShell::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  // No callback is given, so the script's result and its errors are dropped.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->serve(request);
}

// Finishes the request once on each path, with an error or with a file's bytes. resolve() falls
// back to /index.html, so an unknown path normally still gets a page.
void GtkShell::serve(WebKitURISchemeRequest* request) {
  const auto fail = [&](const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!is_app_uri(webkit_uri_scheme_request_get_uri(request))) return fail("unknown origin");
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // "/my%20font.woff2" becomes "/my font.woff2". A broken escape, as in "/50%", gives null, and
  // the raw path is used instead.
  char* unescaped = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
  const std::string path = unescaped != nullptr ? unescaped : (raw_path != nullptr ? raw_path : "/");
  g_free(unescaped);

  const auto served = config_.assets.resolve(path);
  if (!served) return fail("no page to serve");
  auto body = config_.assets.read(*served);
  if (!body) {
    std::fprintf(stderr, "%s\n", body.error().chain().c_str());
    return fail(body.error().message());
  }
  // The AssetData moves to the heap so that the GBytes can point into it without a copy; it is
  // deleted when the last reference to the GBytes goes, which may be after this function has
  // returned.
  auto* owned = new AssetData(std::move(body.value()));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->bytes().data(), owned->bytes().size(), [](gpointer p) { delete static_cast<AssetData*>(p); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string type(content_type(*served));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes ownership of the headers, so they are not released with the objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<GtkShell*>(self)->decide(decision, type);
}

// Returns true when the decision has been made here; false leaves responses to WebKit's default.
bool GtkShell::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  // The remaining kinds, navigation and new window, both carry a navigation decision, so the cast
  // holds.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // An app address meant for a new window does not pass here, since there is only this one view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // The view never leaves the app. An address the user chose goes to the
  // system's handler when it is one we open at all; anything else is dropped.
  webkit_policy_decision_ignore(decision);
  // The user gesture is required so that a script cannot open the system's browser by itself.
  if (uri != nullptr && webkit_navigation_action_is_user_gesture(action) && check_openable_url(uri)) {
    const std::string url(uri);
    Bridge::Reply ignore = [url](const krv::Result<ReplyJson>& r) {
      if (!r) std::fprintf(stderr, "%s\n", r.error().chain().c_str());
    };
    // Going through receive() applies the same rules as a call from the page. The double braces
    // around "url" matter: with single ones the JSON library would build an array, and
    // parse_call() would refuse it.
    bridge_->receive({{"cmd", "shell:open_url"}, {"args", {{"url", url}}}}, ignore);
  } else {
    std::fprintf(stderr, "refused navigation to %s\n", uri != nullptr ? uri : "(none)");
  }
  return true;
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShell*>(self)->on_message(value, reply);
  // TRUE tells WebKit that the reply will be given, possibly after this handler has returned.
  return TRUE;
}

void GtkShell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  nlohmann::json message;
  // A value with no JSON form, or text that does not parse, leaves `message` null; parse_call()
  // refuses it, so the page gets an error instead of waiting.
  if (char* text = jsc_value_to_json(value, 0)) {
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (message.is_discarded()) message = nullptr;
  }
  // Both references are kept for a reply that may come much later and are dropped inside the
  // callback. It therefore has to run exactly once: never would leak them, twice would release
  // them too often.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  bridge_->receive(message, [reply, context](krv::Result<ReplyJson> result) {
    if (result) {
      // Sent as text and parsed by the page: a JS value built here would not
      // keep the backend's key order.
      const std::string text = result->dump();
      JSCValue* reply_value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, reply_value);
      g_object_unref(reply_value);
    } else {
      // The page sees the outermost message, not the chain of causes.
      webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

krv::Result<std::unique_ptr<Shell>> create_shell(ShellConfig config) {
  auto shell = GtkShell::create(std::move(config));
  if (!shell) return shell.take_error();
  return std::unique_ptr<Shell>(std::move(shell.value()));
}

krv::Result<void> open_with_system(const std::string& url) {
  // Checked here as well as in the bridge, so the rule also holds for callers that come directly.
  if (auto checked = check_openable_url(url); !checked) return checked;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The error text is taken over before the GError is freed.
    krv::Error failure("cannot open " + url, krv::Error(error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return failure;
  }
  return {};
}

}  // namespace calvane::shell
