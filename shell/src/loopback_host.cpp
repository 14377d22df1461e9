// The loopback test host: Boost.Beast on 127.0.0.1, one coroutine per connection on a single
// thread (which is the host thread the dispatcher expects), the embedded assets, the invoke
// endpoint, the one event stream, and the /__test control endpoints that record what the page
// asked the window and the system to do.
#include "shell/loopback_host.h"

#include "runtime.h"
#include "shell/dispatch.h"
#include "shell/native_host.h"

#include "common/json_write.h"
#include "common/log.h"
#include "common/strict_json.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace cj = common::json;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t body_limit = 4 * 1024 * 1024;
constexpr auto read_deadline = std::chrono::seconds(30);

std::string random_token() {
  std::random_device device;
  std::string token;
  constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = device();
    for (int shift = 0; shift < 32; shift += 4) token += digits[(word >> shift) & 0xF];
  }
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of `name` in a query string, undecoded; the token is plain hex.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// SSE: each line of the batch as a data line (compact JSON has none but one), then a blank line.
std::string sse_event(std::string_view batch) {
  std::string out;
  while (true) {
    const auto nl = batch.find_first_of("\r\n");
    out += "data: ";
    out += batch.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    batch.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response text_response(const Request& req, http::status status, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, std::string json) {
  Response res = text_response(req, status, std::move(json));
  res.set(http::field::content_type, "application/json");
  return res;
}

// Completion of a detached coroutine: what it threw is logged, never lost.
struct LogIfThrew {
  const char* task;
  void operator()(const std::exception_ptr& e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      common::log::get("shell::loopback")->error("{} failed: {}", task, ex.what());
    } catch (...) {
      common::log::get("shell::loopback")->error("{} failed: unknown exception", task);
    }
  }
};

// The event stream currently connected.
struct Stream {
  explicit Stream(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool replaced = false;
};

class LoopbackHost final : public HostOps {
 public:
  LoopbackHost(Context& context, Builder& builder, std::shared_ptr<AppCore> core, asio::io_context& io,
               tcp::acceptor acceptor)
      : m_context(context),
        m_builder(builder),
        m_core(std::move(core)),
        m_io(io),
        m_acceptor(std::move(acceptor)),
        m_port(m_acceptor.local_endpoint().port()),
        m_token(random_token()),
        m_host_header("127.0.0.1:" + std::to_string(m_port)),
        m_origin("http://" + m_host_header),
        m_dispatcher(context, builder, AppHandle(m_core), m_core->channel, *this) {}

  [[nodiscard]] std::string url() const { return m_origin + "/#token=" + m_token; }

  asio::awaitable<void> accept_loop();
  // Called on the host thread when the channel has something queued.
  void pump() {
    if (m_stream) m_stream->wake.cancel();
  }

  void window(WindowOp op) override;
  [[nodiscard]] WindowState window_state() const override;
  void show_message(const MessageDialog& dialog, std::function<void(bool)> answer) override;
  [[nodiscard]] Result<void> open(OpenVia via, std::string_view target) override;
  void restart() override { m_process.push_back({{"op", "restart"}}); }
  void exit(int code) override { m_process.push_back({{"op", "exit"}, {"code", code}}); }

 private:
  enum class After { Continue, Stream, Finish };

  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> stream_events(beast::tcp_stream& stream, unsigned version);
  std::pair<Response, After> route(const Request& req);
  Response invoke(const Request& req, std::string_view origin);
  Response test_control(const Request& req, std::string_view path);
  Response asset(const Request& req, std::string_view path);
  void finish();
  void stop();

  Context& m_context;
  Builder& m_builder;
  std::shared_ptr<AppCore> m_core;
  asio::io_context& m_io;
  tcp::acceptor m_acceptor;
  std::uint16_t m_port;
  std::string m_token;
  std::string m_host_header;
  std::string m_origin;
  Dispatcher m_dispatcher;
  std::shared_ptr<Stream> m_stream;

  cj::Ordered m_opened = cj::Ordered::array();
  cj::Ordered m_window_ops = cj::Ordered::array();
  cj::Ordered m_dialogs = cj::Ordered::array();
  cj::Ordered m_process = cj::Ordered::array();
  std::deque<bool> m_queued_answers;
  std::deque<std::function<void(bool)>> m_open_dialogs;
  bool m_maximized = false;
  bool m_minimized = false;
  bool m_closing = false;  // the window is gone; the stream still carries the last answers
};

asio::awaitable<void> LoopbackHost::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await m_acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(m_io, session(std::move(socket)), LogIfThrew{"loopback session"});
  }
}

asio::awaitable<void> LoopbackHost::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    stream.expires_after(read_deadline);
    auto [read_error, bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_error) break;  // closed, timed out or malformed: nothing to answer
    const Request& req = parser.get();
    auto [res, after] = route(req);
    if (after == After::Stream) {
      stream.expires_never();
      co_await stream_events(stream, req.version());
      break;
    }
    const bool keep_alive = res.keep_alive();
    auto [write_error, written] = co_await http::async_write(stream, res, use_tuple);
    if (after == After::Finish) {
      finish();
      break;
    }
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> LoopbackHost::stream_events(beast::tcp_stream& stream, unsigned version) {
  if (m_stream) {
    m_stream->replaced = true;
    m_stream->wake.cancel();
  }
  auto mine = std::make_shared<Stream>(stream.get_executor());
  m_stream = mine;

  http::response<http::empty_body> head(http::status::ok, version);
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-store");
  head.keep_alive(false);  // the body ends when the connection does
  http::response_serializer<http::empty_body> serializer(head);
  auto [head_error, head_bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
  // A comment line first, so the page sees the stream open before any batch.
  std::string pending = head_error ? std::string() : std::string(": open\n\n");
  bool failed = static_cast<bool>(head_error);
  while (!failed && !mine->replaced) {
    if (pending.empty()) {
      const std::string batch = m_core->channel->drain();
      if (!batch.empty()) pending = sse_event(batch);
    }
    if (pending.empty()) {
      if (m_closing) break;
      mine->wake.expires_at(asio::steady_timer::time_point::max());
      co_await mine->wake.async_wait(use_tuple);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(pending), use_tuple);
    failed = static_cast<bool>(ec);
    pending.clear();
  }
  if (m_stream == mine) m_stream.reset();
  if (m_closing && !m_stream) stop();
}

std::pair<Response, LoopbackHost::After> LoopbackHost::route(const Request& req) {
  // DNS rebinding: a foreign name resolving to 127.0.0.1 still names itself in Host.
  if (req[http::field::host] != m_host_header)
    return {text_response(req, http::status::forbidden, "bad host"), After::Continue};
  const std::string_view target = req.target();
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  const std::string_view origin = req[http::field::origin];

  const bool control = path.starts_with("/__ipc/") || path.starts_with("/__test/");
  if (!control) return {asset(req, path), After::Continue};

  const auto token = query_param(query, "token");
  if (!token || !same_secret(*token, m_token))
    return {text_response(req, http::status::forbidden, "bad token"), After::Continue};

  if (path == "/__ipc/invoke" && req.method() == http::verb::post)
    return {invoke(req, origin), After::Continue};
  if (!origin.empty() && origin != m_origin) {
    return {text_response(req, http::status::forbidden, "foreign origin"), After::Continue};
  }
  if (path == "/__ipc/stream" && req.method() == http::verb::get) {
    return {text_response(req, http::status::ok, {}), After::Stream};
  }
  if (path == "/__test/close" && req.method() == http::verb::post) {
    return {text_response(req, http::status::no_content, {}), After::Finish};
  }
  if (path.starts_with("/__test/")) return {test_control(req, path), After::Continue};
  return {text_response(req, http::status::not_found, "not found"), After::Continue};
}

Response LoopbackHost::invoke(const Request& req, std::string_view origin) {
  if (origin.empty()) return text_response(req, http::status::forbidden, "origin required");
  if (m_closing) return text_response(req, http::status::service_unavailable, "the window is closed");
  if (origin == m_origin) {
    m_dispatcher.receive(Caller{true, m_context.config.window.label}, req.body());
    Response res = text_response(req, http::status::no_content, {});
    return res;
  }
  // A foreign origin: every command refuses it at once, so the refusal goes into this response,
  // readable by the calling page, instead of onto our page's stream.
  auto call = decode_call(req.body());
  if (!call) return text_response(req, http::status::bad_request, call.error().text);
  std::optional<Outcome> outcome;
  m_dispatcher.dispatch(Caller{false, m_context.config.window.label}, call->cmd, std::move(call->payload),
                        Reply([&outcome](Outcome o) { outcome = std::move(o); }));
  const auto* rejected = outcome ? std::get_if<Rejected>(&*outcome) : nullptr;
  if (rejected == nullptr)
    return text_response(req, http::status::internal_server_error, "foreign call not refused");
  cj::Ordered message{{"kind", "reply"},
                      {"id", call->id ? cj::Ordered(*call->id) : cj::Ordered(nullptr)},
                      {"ok", false},
                      {"error", rejected->text}};
  Response res = json_response(req, http::status::forbidden, cj::dump(message));
  res.set(http::field::access_control_allow_origin, origin);
  return res;
}

Response LoopbackHost::test_control(const Request& req, std::string_view path) {
  if (path == "/__test/log" && req.method() == http::verb::get) {
    cj::Ordered log{
        {"opened", m_opened}, {"window", m_window_ops}, {"dialogs", m_dialogs}, {"process", m_process}};
    return json_response(req, http::status::ok, cj::dump(log));
  }
  if (req.method() != http::verb::post)
    return text_response(req, http::status::method_not_allowed, "use POST");
  auto root = cj::parse(req.body());
  if (!root) return text_response(req, http::status::bad_request, root.error().describe());
  if (path == "/__test/dialog") {
    static constexpr std::array<cj::FieldSpec, 1> fields{{{"answer"}}};
    auto record = cj::Record::open(*root, "DialogAnswer", fields, 1);
    if (!record) return text_response(req, http::status::bad_request, record.error().describe_with_path());
    auto answer = record->field("answer", cj::read_string);
    if (!answer) return text_response(req, http::status::bad_request, answer.error().describe_with_path());
    const bool affirmative = *answer == "Yes" || *answer == "Ok";
    if (m_open_dialogs.empty()) {
      m_queued_answers.push_back(affirmative);
    } else {
      auto respond = std::move(m_open_dialogs.front());
      m_open_dialogs.pop_front();
      respond(affirmative);
    }
    return text_response(req, http::status::no_content, {});
  }
  if (path == "/__test/emit") {
    static constexpr std::array<cj::FieldSpec, 2> fields{{{"event"}, {"payload", {}, false}}};
    auto record = cj::Record::open(*root, "TestEvent", fields, 1);
    if (!record) return text_response(req, http::status::bad_request, record.error().describe_with_path());
    auto event = record->field("event", cj::read_string);
    if (!event) return text_response(req, http::status::bad_request, event.error().describe_with_path());
    const cj::Value* payload = record->get("payload");
    AppHandle(m_core).emit(*event, payload == nullptr ? std::string("null") : compact_json(*payload));
    return text_response(req, http::status::no_content, {});
  }
  return text_response(req, http::status::not_found, "not found");
}

Response LoopbackHost::asset(const Request& req, std::string_view path) {
  if (req.method() != http::verb::get) {
    return text_response(req, http::status::method_not_allowed, "assets are read with GET");
  }
  auto served = m_context.assets.serve(path);
  if (!served) return text_response(req, http::status::not_found, served.error().text());
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, std::string(served->mime()));
  res.keep_alive(req.keep_alive());
  const auto body = served->take_body();
  res.body().assign(body.begin(), body.end());
  res.prepare_payload();
  // No Content-Security-Policy: the configuration sets none.
  return res;
}

// The window closes: after the listeners, the calls still waiting are refused, and the stream
// carries those answers to the page before the host stops.
void LoopbackHost::finish() {
  notify_window(m_builder, m_core, m_context.config.window.label, WindowEvent::Destroyed);
  m_dispatcher.close();
  m_closing = true;
  beast::error_code ignored;
  m_acceptor.close(ignored);
  if (m_stream) {
    pump();
  } else {
    stop();
  }
}

void LoopbackHost::stop() {
  m_core->channel->close();
  m_io.stop();
}

void LoopbackHost::window(WindowOp op) {
  switch (op) {
    case WindowOp::Minimize:
      m_minimized = true;
      m_window_ops.push_back("minimize");
      break;
    case WindowOp::Maximize:
      m_maximized = true;
      m_window_ops.push_back("maximize");
      break;
    case WindowOp::Unmaximize:
      m_maximized = false;
      m_window_ops.push_back("unmaximize");
      break;
    case WindowOp::ToggleMaximize:
      m_maximized = !m_maximized;
      m_window_ops.push_back("toggle_maximize");
      break;
    case WindowOp::Close:
      m_window_ops.push_back("close");
      break;
    case WindowOp::StartDragging:
      m_window_ops.push_back("start_dragging");
      break;
  }
}

WindowState LoopbackHost::window_state() const {
  const WindowConfig& w = m_context.config.window;
  WindowState s;
  s.maximized = m_maximized;
  s.minimized = m_minimized;
  s.focused = true;
  s.visible = true;
  s.decorated = w.decorations;
  s.resizable = w.resizable;
  s.inner_width = s.outer_width = w.width;
  s.inner_height = s.outer_height = w.height;
  s.title = w.title;
  return s;
}

void LoopbackHost::show_message(const MessageDialog& dialog, std::function<void(bool)> answer) {
  const auto kind = [&] {
    switch (dialog.kind) {
      case DialogKind::Info:
        return "info";
      case DialogKind::Warning:
        return "warning";
      case DialogKind::Error:
        return "error";
    }
    return "info";
  }();
  const auto buttons = [&] {
    switch (dialog.buttons) {
      case DialogButtons::Ok:
        return "Ok";
      case DialogButtons::OkCancel:
        return "OkCancel";
      case DialogButtons::YesNo:
        return "YesNo";
    }
    return "Ok";
  }();
  m_dialogs.push_back({{"message", dialog.message},
                       {"title", dialog.title ? cj::Ordered(*dialog.title) : cj::Ordered(nullptr)},
                       {"kind", kind},
                       {"buttons", buttons}});
  if (m_queued_answers.empty()) {
    m_open_dialogs.push_back(std::move(answer));
    return;
  }
  const bool affirmative = m_queued_answers.front();
  m_queued_answers.pop_front();
  asio::post(m_io, [answer = std::move(answer), affirmative] { answer(affirmative); });
}

Result<void> LoopbackHost::open(OpenVia via, std::string_view target) {
  m_opened.push_back({{"via", via == OpenVia::Opener ? "opener" : "shell"}, {"target", std::string(target)}});
  return {};
}

}  // namespace

int run_loopback(Builder&& builder, Context&& context, const LoopbackOptions& options) {
  const auto log = common::log::get("shell::loopback");
  asio::io_context io;
  // The host the wake reaches; set while it exists. `io` outlives every wake: the pools drain
  // before it goes.
  auto target = std::make_shared<LoopbackHost*>(nullptr);
  auto core = make_core(builder, context.config, [&io, target] {
    asio::post(io, [target] {
      if (*target != nullptr) (*target)->pump();
    });
  });
  if (!core) {
    log->error("{}", core.error().text());
    return startup_failure_exit_code;
  }

  beast::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log->error("cannot listen on 127.0.0.1:{}: {}", options.port, ec.message());
    return startup_failure_exit_code;
  }

  {
    LoopbackHost host(context, builder, *core, io, std::move(acceptor));
    *target = &host;
    asio::co_spawn(io, host.accept_loop(), LogIfThrew{"loopback accept loop"});
    if (options.on_listening) {
      options.on_listening(host.url());
    } else {
      std::printf("%s\n", host.url().c_str());
      std::fflush(stdout);
    }
    io.run();
    *target = nullptr;
  }
  shut_down(**core, 0);
  return 0;
}

}  // namespace shell
