// The GTK 3 window with its WebKitGTK 4.1 view: the embervale:// scheme served from the assets,
// persistent web data, the script message handler that feeds the dispatcher, the one ordered
// delivery path back to the page, navigation policy, window operations and the destroy hook.
#include "shell/native_host.h"

#include "runtime.h"
#include "shell/dispatch.h"

#include "common/log.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {
namespace {

constexpr std::string_view scheme = "embervale";
constexpr std::string_view origin = "embervale://localhost";
constexpr const char* message_handler = "embervale";
constexpr int resize_border = 5;  // px of the frameless window's edge that start a resize

// Link handling in the top frame: runs after the page's own click handlers (bubbling, on window),
// so a click the page handled is left alone.
constexpr const char* link_script = R"JS((() => {
  const post = (cmd, args) =>
    window.webkit.messageHandlers.embervale.postMessage(JSON.stringify({ cmd, args }));
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const anchor = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (anchor === null) return;
    let url;
    try { url = new URL(anchor.href, document.baseURI); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (anchor.target === "_blank") {
      e.preventDefault();
      post("plugin:shell|open", { path: url.href });
    } else if (e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      post("plugin:opener|open_url", { url: url.href });
    }
  });
})();)JS";

struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// "embervale://localhost" followed by the end, a path, a query or a fragment.
bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  if (!u.starts_with(origin)) return false;
  return u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?' ||
         u[origin.size()] == '#';
}

// The batch as a JSON string literal that is also a valid script literal: U+2028 and U+2029
// escaped, though JSON leaves them raw.
std::string script_literal(const std::string& batch) {
  std::string lit = nlohmann::json(batch).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(lit.size());
  for (std::size_t i = 0; i < lit.size(); ++i) {
    if (lit.compare(i, 3, "\xE2\x80\xA8") == 0 || lit.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += lit[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += lit[i];
    }
  }
  return out;
}

// What the channel's wake reaches from any thread; `view` is read and cleared on the GTK thread
// only.
struct Delivery {
  std::weak_ptr<Channel> channel;
  WebKitWebView* view = nullptr;
};

gboolean deliver(gpointer data) {
  auto& delivery = **static_cast<std::shared_ptr<Delivery>*>(data);
  auto channel = delivery.channel.lock();
  if (!channel || delivery.view == nullptr) return G_SOURCE_REMOVE;
  const std::string batch = channel->drain();
  if (batch.empty()) return G_SOURCE_REMOVE;
  const std::string script =
      "window.__embervaleIpc && window.__embervaleIpc.dispatch(" + script_literal(batch) + ")";
  webkit_web_view_evaluate_javascript(delivery.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void free_delivery(gpointer data) {
  delete static_cast<std::shared_ptr<Delivery>*>(data);
}

// The argv of this process, to start it again unchanged.
std::vector<std::string> own_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    argv.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return argv;
}

// Starts a program detached (GLib reaps it), with an argv and never a shell command line.
Result<void> spawn_detached(const std::vector<std::string>& argv, GSpawnFlags flags) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, raw.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    Error e(error->message);
    g_error_free(error);
    return e;
  }
  return {};
}

class NativeWindow final : public HostOps {
 public:
  NativeWindow(Context& context, Builder& builder, std::shared_ptr<AppCore> core,
               std::shared_ptr<Delivery> delivery)
      : m_context(context),
        m_builder(builder),
        m_core(std::move(core)),
        m_delivery(std::move(delivery)),
        m_dispatcher(context, builder, AppHandle(m_core), m_core->channel, *this) {}

  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  void create();

  [[nodiscard]] int exit_code() const { return m_exit_code; }
  [[nodiscard]] bool restart_requested() const { return m_restart; }

  void window(WindowOp op) override;
  [[nodiscard]] WindowState window_state() const override;
  void show_message(const MessageDialog& dialog, std::function<void(bool)> answer) override;
  [[nodiscard]] Result<void> open(OpenVia via, std::string_view target) override;
  void restart() override;
  void exit(int code) override;

 private:
  GRef<WebKitWebContext> make_web_context();
  void create_view(WebKitWebContext* web_context);
  void create_gtk_window();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void notify(WindowEvent event) { notify_window(m_builder, m_core, m_context.config.window.label, event); }
  [[nodiscard]] std::optional<GdkWindowEdge> edge_at(double x, double y) const;

  Context& m_context;
  Builder& m_builder;
  std::shared_ptr<AppCore> m_core;
  std::shared_ptr<Delivery> m_delivery;
  Dispatcher m_dispatcher;

  // Owned by GTK's list of toplevels until destroyed; the view belongs to the window.
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  GRef<WebKitWebContext> m_web_context;

  GdkWindowState m_state = GdkWindowState(0);
  int m_x = 0;
  int m_y = 0;
  int m_width = 0;
  int m_height = 0;

  // The last button press on the page, which start_dragging continues as a move.
  struct Press {
    guint button;
    gint x_root;
    gint y_root;
    guint32 time;
  };
  std::optional<Press> m_last_press;

  int m_exit_code = 0;
  bool m_restart = false;
};

GRef<WebKitWebContext> NativeWindow::make_web_context() {
  // Fixed folders under the local-data folder, so local storage survives restarts.
  const auto webview = m_core->paths.local_data_dir / "webview";
  const std::string data_dir = (webview / "data").string();
  const std::string cache_dir = (webview / "cache").string();
  GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  GRef<WebKitWebContext> web_context(webkit_web_context_new_with_website_data_manager(data.get()));

  const std::string name(scheme);
  webkit_web_context_register_uri_scheme(web_context.get(), name.c_str(), &NativeWindow::on_scheme_request,
                                         this, nullptr);
  // Secure (a secure context for the page) and CORS-enabled, or WebKit refuses the page's
  // crossorigin module script.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  return web_context;
}

void NativeWindow::create_view(WebKitWebContext* web_context) {
  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-received::embervale",
                   G_CALLBACK(&NativeWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content.get(), message_handler);
  WebKitUserScript* links =
      webkit_user_script_new(link_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), links);
  webkit_user_script_unref(links);

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  // WebKitGTK binds no zoom keys of its own, so zoom hotkeys stay off without a setting.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(&NativeWindow::on_decide_policy), this);
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(&NativeWindow::on_button_press), this);
}

void NativeWindow::create_gtk_window() {
  const WindowConfig& w = m_context.config.window;
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(m_window);
  gtk_window_set_title(win, w.title.c_str());
  gtk_window_set_default_size(win, w.width, w.height);
  GdkGeometry limits{};
  limits.min_width = w.min_width;
  limits.min_height = w.min_height;
  int hints = GDK_HINT_MIN_SIZE;
  if (w.max_width || w.max_height) {
    limits.max_width = w.max_width.value_or(G_MAXSHORT);
    limits.max_height = w.max_height.value_or(G_MAXSHORT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(win, nullptr, &limits, static_cast<GdkWindowHints>(hints));
  if (w.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, w.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(win, w.resizable ? TRUE : FALSE);
  gtk_window_set_keep_above(win, w.always_on_top ? TRUE : FALSE);

  const WindowIcon& icon = m_context.config.icon;
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(win, pixbuf.get());
  }

  g_signal_connect(m_window, "delete-event", G_CALLBACK(&NativeWindow::on_delete), this);
  g_signal_connect(m_window, "configure-event", G_CALLBACK(&NativeWindow::on_configure), this);
  g_signal_connect(m_window, "focus-in-event", G_CALLBACK(&NativeWindow::on_focus_in), this);
  g_signal_connect(m_window, "focus-out-event", G_CALLBACK(&NativeWindow::on_focus_out), this);
  g_signal_connect(m_window, "window-state-event", G_CALLBACK(&NativeWindow::on_window_state), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(&NativeWindow::on_destroy), this);
}

void NativeWindow::create() {
  m_web_context = make_web_context();
  create_view(m_web_context.get());
  create_gtk_window();
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  m_delivery->view = m_view;

  const std::string start = std::string(origin) + "/" + m_context.config.window.url;
  webkit_web_view_load_uri(m_view, start.c_str());
  const WindowConfig& w = m_context.config.window;
  if (w.maximized) gtk_window_maximize(GTK_WINDOW(m_window));
  if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(m_window));
  if (w.visible) gtk_widget_show_all(m_window);
  if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void NativeWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!is_own_uri(webkit_uri_scheme_request_get_uri(request))) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = s->m_context.assets.serve(path == nullptr ? "" : path);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves into the GBytes, which frees it when WebKit is done.
  auto* body = new std::vector<std::uint8_t>(served->take_body());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); },
      body);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);
  const std::string mime(served->mime());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // No Content-Security-Policy: the configuration sets none.
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void NativeWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  if (s->m_view == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    common::log::get("shell::native")->warn("dropped a script message that is not a string");
    return;
  }
  GString_ text(jsc_value_to_string(value));
  // Our own page only while the main frame shows our origin (navigation elsewhere is denied, and
  // this is the check that holds if it ever were not).
  const Caller caller{is_own_uri(webkit_web_view_get_uri(s->m_view)), s->m_context.config.window.label};
  s->m_dispatcher.receive(caller, text.get());
}

gboolean NativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Never a second window and never foreign content in this one; what the opener may open goes
  // to the system's handler.
  webkit_policy_decision_ignore(decision);
  if (uri != nullptr && !is_own_uri(uri) &&
      url_in_scope(s->m_context.permissions.global_scope("opener"), uri)) {
    if (auto opened = s->open(OpenVia::Opener, uri); !opened) {
      common::log::get("shell::native")->warn("{}", opened.error().text());
    }
  }
  return TRUE;
}

std::optional<GdkWindowEdge> NativeWindow::edge_at(double x, double y) const {
  if (!m_context.config.window.resizable ||
      (m_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
    return std::nullopt;
  }
  const int w = gtk_widget_get_allocated_width(m_window);
  const int h = gtk_widget_get_allocated_height(m_window);
  const bool left = x < resize_border;
  const bool right = x >= w - resize_border;
  const bool top = y < resize_border;
  const bool bottom = y >= h - resize_border;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean NativeWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  const auto x_root = static_cast<gint>(event->x_root);
  const auto y_root = static_cast<gint>(event->y_root);
  if (event->button == GDK_BUTTON_PRIMARY) {
    // The window has no frame, so its outermost pixels resize it.
    if (auto edge = s->edge_at(event->x, event->y)) {
      gtk_window_begin_resize_drag(GTK_WINDOW(s->m_window), *edge, static_cast<gint>(event->button), x_root,
                                   y_root, event->time);
      return TRUE;
    }
  }
  s->m_last_press = Press{event->button, x_root, y_root, event->time};
  return FALSE;
}

gboolean NativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<NativeWindow*>(self)->notify(WindowEvent::CloseRequested);
  return FALSE;
}

gboolean NativeWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  const bool moved = event->x != s->m_x || event->y != s->m_y;
  const bool resized = event->width != s->m_width || event->height != s->m_height;
  s->m_x = event->x;
  s->m_y = event->y;
  s->m_width = event->width;
  s->m_height = event->height;
  if (moved) s->notify(WindowEvent::Moved);
  if (resized) s->notify(WindowEvent::Resized);
  return FALSE;
}

gboolean NativeWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<NativeWindow*>(self)->notify(WindowEvent::Focused);
  return FALSE;
}

gboolean NativeWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<NativeWindow*>(self)->notify(WindowEvent::Unfocused);
  return FALSE;
}

gboolean NativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<NativeWindow*>(self)->m_state = event->new_window_state;
  return FALSE;
}

void NativeWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  // From here on nothing reaches the view, which GTK destroys after this handler.
  s->m_delivery->view = nullptr;
  s->m_view = nullptr;
  s->m_window = nullptr;
  s->notify(WindowEvent::Destroyed);
  gtk_main_quit();
}

void NativeWindow::window(WindowOp op) {
  if (m_window == nullptr) return;
  GtkWindow* win = GTK_WINDOW(m_window);
  const bool maximized = (m_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  switch (op) {
    case WindowOp::Minimize:
      gtk_window_iconify(win);
      break;
    case WindowOp::Maximize:
      gtk_window_maximize(win);
      break;
    case WindowOp::Unmaximize:
      gtk_window_unmaximize(win);
      break;
    case WindowOp::ToggleMaximize:
      if (maximized)
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      break;
    case WindowOp::Close:
      gtk_window_close(win);
      break;
    case WindowOp::StartDragging:
      if (m_last_press) {
        gtk_window_begin_move_drag(win, static_cast<gint>(m_last_press->button), m_last_press->x_root,
                                   m_last_press->y_root, m_last_press->time);
      }
      break;
  }
}

WindowState NativeWindow::window_state() const {
  WindowState s;
  if (m_window == nullptr) return s;
  GtkWindow* win = GTK_WINDOW(m_window);
  s.maximized = (m_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.minimized = (m_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.fullscreen = (m_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.focused = gtk_window_is_active(win) != FALSE;
  s.visible = gtk_widget_get_visible(m_window) != FALSE;
  s.decorated = gtk_window_get_decorated(win) != FALSE;
  s.resizable = gtk_window_get_resizable(win) != FALSE;
  const int scale = gtk_widget_get_scale_factor(m_window);
  s.scale_factor = scale;
  int w = 0;
  int h = 0;
  gtk_window_get_size(win, &w, &h);
  s.inner_width = w * scale;
  s.inner_height = h * scale;
  s.outer_width = s.inner_width;
  s.outer_height = s.inner_height;
  if (GdkWindow* gdk = gtk_widget_get_window(m_window)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    s.outer_width = frame.width * scale;
    s.outer_height = frame.height * scale;
  }
  s.title = gtk_window_get_title(win) == nullptr ? "" : gtk_window_get_title(win);
  return s;
}

void NativeWindow::show_message(const MessageDialog& dialog, std::function<void(bool)> answer) {
  if (m_window == nullptr) return;  // the answer is dropped with the page
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (dialog.kind) {
    case DialogKind::Info:
      type = GTK_MESSAGE_INFO;
      break;
    case DialogKind::Warning:
      type = GTK_MESSAGE_WARNING;
      break;
    case DialogKind::Error:
      type = GTK_MESSAGE_ERROR;
      break;
  }
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  switch (dialog.buttons) {
    case DialogButtons::Ok:
      buttons = GTK_BUTTONS_OK;
      break;
    case DialogButtons::OkCancel:
      buttons = GTK_BUTTONS_OK_CANCEL;
      break;
    case DialogButtons::YesNo:
      buttons = GTK_BUTTONS_YES_NO;
      break;
  }
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(m_window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type, buttons, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.value_or(m_context.config.product_name).c_str());
  // The response id, not the translated label, decides the answer.
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_YES ||
                                                         response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(box);
}

Result<void> NativeWindow::open(OpenVia, std::string_view target) {
  // xdg-open from PATH, with the target as its one argument; GIO's default handler where the
  // desktop has no xdg-open.
  const std::string t(target);
  auto spawned = spawn_detached({"xdg-open", t}, G_SPAWN_SEARCH_PATH);
  if (spawned) return {};
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(t.c_str(), nullptr, &error)) return {};
  Error e("cannot open " + t + ": " + spawned.error().text() + "; " + error->message);
  g_error_free(error);
  return e;
}

void NativeWindow::restart() {
  m_restart = true;
  window(WindowOp::Close);
}

void NativeWindow::exit(int code) {
  m_exit_code = code;
  window(WindowOp::Close);
}

}  // namespace

int run_native(Builder&& builder, Context&& context) {
  const auto log = common::log::get("shell::native");
  if (!gtk_init_check(nullptr, nullptr)) {
    log->error("cannot open the display");
    return startup_failure_exit_code;
  }
  g_set_prgname(context.config.package_name.c_str());
  g_set_application_name(context.config.product_name.c_str());

  auto delivery = std::make_shared<Delivery>();
  auto core = make_core(builder, context.config, [delivery] {
    // Always deferred to the loop, also when posted on the GTK thread itself.
    g_idle_add_full(G_PRIORITY_DEFAULT, &deliver, new std::shared_ptr<Delivery>(delivery), &free_delivery);
  });
  if (!core) {
    log->error("{}", core.error().text());
    return startup_failure_exit_code;
  }
  delivery->channel = (*core)->channel;

  int exit_code = 0;
  bool restart = false;
  {
    NativeWindow window(context, builder, *core, delivery);
    window.create();
    gtk_main();
    exit_code = window.exit_code();
    restart = window.restart_requested();
  }
  shut_down(**core, exit_code);
  if (restart) {
    // The same arguments, and the executable's path as resolved at start-up: once a self-update
    // renamed a new file over it, /proc/self/exe names the replaced one "(deleted)".
    auto argv = own_argv();
    if (argv.empty()) {
      log->error("restart failed: cannot read this program's command line");
    } else {
      argv.front() = (*core)->paths.executable.string();
      if (auto spawned = spawn_detached(argv, G_SPAWN_DEFAULT); !spawned) {
        log->error("restart failed: {}", spawned.error().text());
      }
    }
  }
  return exit_code;
}

}  // namespace shell
