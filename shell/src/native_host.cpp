// The GTK 3 window with its WebKitGTK 4.1 view: builds the view from the pieces in native/
// (scheme, delivery, navigation, resize edges, dialogs, the system's handler), feeds the
// dispatcher from the script message handler, carries out the window operations and runs the
// destroy hook.
#include "shell/native_host.h"

#include "native/delivery.h"
#include "native/dialogs.h"
#include "native/gtk_ref.h"
#include "native/navigation.h"
#include "native/resize_edges.h"
#include "native/scheme.h"
#include "native/system_open.h"
#include "platform/known_folders.h"
#include "runtime.h"
#include "shell/dispatch.h"

#include "common/log.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {
namespace {

using native::Delivery;
using native::GRef;
using native::GText;
using native::is_own_uri;

constexpr const char* message_handler = "embervale";

std::shared_ptr<spdlog::logger> native_log() {
  return common::log::get("shell::native");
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
  void start_dragging();

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void notify(WindowEvent event) { notify_window(m_builder, m_core, m_context.config.window.label, event); }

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

  // The primary-button press on the page that start_dragging continues as a move; cleared when
  // the button is released.
  struct Press {
    gint x_root;
    gint y_root;
    guint32 time;
  };
  std::optional<Press> m_press;

  int m_exit_code = 0;
  bool m_restart = false;
};

GRef<WebKitWebContext> NativeWindow::make_web_context() {
  // Fixed folders under the local-data folder, so local storage survives restarts.
  const auto webview = m_core->paths.local_data_dir / "webview";
  const std::string data_dir = platform::known_folders::path_to_utf8(webview / "data");
  const std::string cache_dir = platform::known_folders::path_to_utf8(webview / "cache");
  GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  GRef<WebKitWebContext> web_context(webkit_web_context_new_with_website_data_manager(data.get()));
  // One local page: no memory cache worth keeping for browsing.
  webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  native::register_scheme(web_context.get(), m_context.assets);
  return web_context;
}

void NativeWindow::create_view(WebKitWebContext* web_context) {
  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-received::embervale",
                   G_CALLBACK(&NativeWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content.get(), message_handler);
  native::add_link_script(content.get());

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content.get(), nullptr));
  // A launcher sits beside a running game: the page needs no GPU compositing, WebGL, back-forward
  // cache, smooth scrolling or inspector, and each of them costs the web process memory.
  // WebKitGTK binds no zoom keys of its own, so zoom hotkeys stay off without a setting.
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  native::enforce_navigation_policy(m_view, m_context.permissions.global_scope("opener"),
                                    [this](std::string_view uri) {
                                      if (auto opened = open(OpenVia::Opener, uri); !opened)
                                        native_log()->warn("{}", opened.error().text());
                                    });
  g_signal_connect(m_view, "load-changed", G_CALLBACK(&NativeWindow::on_load_changed), nullptr);
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(&NativeWindow::on_button_press), this);
  g_signal_connect(m_view, "button-release-event", G_CALLBACK(&NativeWindow::on_button_release), this);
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

  const std::string start = std::string(native::origin) + "/" + m_context.config.window.url;
  webkit_web_view_load_uri(m_view, start.c_str());
  const WindowConfig& w = m_context.config.window;
  if (w.maximized) gtk_window_maximize(GTK_WINDOW(m_window));
  if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(m_window));
  if (w.visible) gtk_widget_show_all(m_window);
  if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void NativeWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  if (s->m_view == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    native_log()->warn("dropped a script message that is not a string");
    return;
  }
  GText text(jsc_value_to_string(value));
  // Our own page only while the main frame shows our origin (navigation elsewhere is denied, and
  // this is the check that holds if it ever were not).
  const Caller caller{is_own_uri(webkit_web_view_get_uri(s->m_view)), s->m_context.config.window.label};
  s->m_dispatcher.receive(caller, text.get());
}

void NativeWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) native_log()->debug("page loaded: {}", webkit_web_view_get_uri(view));
}

gboolean NativeWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* s = static_cast<NativeWindow*>(self);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const auto x_root = static_cast<gint>(event->x_root);
  const auto y_root = static_cast<gint>(event->y_root);
  const auto edge = native::resize_edge_at(event->x, event->y, gtk_widget_get_allocated_width(s->m_window),
                                           gtk_widget_get_allocated_height(s->m_window),
                                           s->m_context.config.window.resizable, s->m_state);
  if (edge) {
    gtk_window_begin_resize_drag(GTK_WINDOW(s->m_window), *edge, static_cast<gint>(event->button), x_root,
                                 y_root, event->time);
    return TRUE;
  }
  s->m_press = Press{x_root, y_root, event->time};
  return FALSE;
}

gboolean NativeWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<NativeWindow*>(self)->m_press.reset();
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
  s->m_dispatcher.close();
  gtk_main_quit();
}

void NativeWindow::start_dragging() {
  // The page asks after the press has reached it; a click may have been released by then. A move
  // begun without the button held would follow the pointer until the next click.
  if (!m_press) return;
  GdkWindow* gdk = gtk_widget_get_window(m_window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(m_window)));
  GdkModifierType buttons = GdkModifierType(0);
  if (gdk == nullptr || pointer == nullptr) return;
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) == 0) {
    m_press.reset();
    return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(m_window), GDK_BUTTON_PRIMARY, m_press->x_root, m_press->y_root,
                             m_press->time);
  m_press.reset();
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
      start_dragging();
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
  native::show_message_dialog(GTK_WINDOW(m_window), dialog, m_context.config.product_name, std::move(answer));
}

Result<void> NativeWindow::open(OpenVia, std::string_view target) {
  return native::open_with_system_handler(target);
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
  const auto log = native_log();
  // Nothing here draws with OpenGL (the web view never uses the GPU), yet GDK's probe of GL
  // visuals and WebKit's DMA-BUF renderer would each load the GL driver, whose software
  // rasteriser costs every process that maps it megabytes. A value already set wins.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    log->error("cannot open the display");
    return startup_failure_exit_code;
  }
  // The page is small and mostly idle: JavaScriptCore's interpreter starts it as quickly and the
  // web process saves the JIT's memory. WebKitGTK has no setting for it; the web process reads
  // JSC's options from the environment it inherits, and a value already set wins.
  g_setenv("JSC_useJIT", "0", FALSE);
  g_set_prgname(context.config.package_name.c_str());
  g_set_application_name(context.config.product_name.c_str());

  auto delivery = std::make_shared<Delivery>();
  auto core = make_core(builder, context.config, native::deliver_on_idle(delivery));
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
  // The relaunch happens however the drain ends.
  shut_down(**core, exit_code, [&] {
    if (!restart) return;
    // The executable's path as resolved at start-up: once a self-update renamed a new file over
    // it, /proc/self/exe names the replaced one "(deleted)".
    if (auto started = native::start_again((*core)->paths.executable); !started)
      log->error("restart failed: {}", started.error().text());
  });
  return exit_code;
}

}  // namespace shell
