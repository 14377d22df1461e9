// Accept loop with its cap, connection sessions and the bounded stop of the loopback HTTP service.
#include "http_server.h"

#include "device_lane.h"

#include "common/log.h"
#include "platform/network.h"
#include "platform/os_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

namespace embervale_mumble_bridge::http_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int listen_backlog = 128;
// How long unread input is drained before a connection that refused it closes.
constexpr auto linger_timeout = std::chrono::seconds(2);
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("embervale_mumble_bridge");
  return log;
}

Error socket_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error(platform::OsError(ec.value()).text());
  return Error(ec.message());
}

bool is_http_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

constexpr std::string_view devices_busy_text =
    "Too many audio device requests are waiting; try again shortly";
constexpr std::string_view stopping_text = "The bridge is shutting down";

// Where the answers that would hold the HTTP thread run: on the worker pool, the routes that
// wait on the audio devices in turns of the lane, so that a sound server that hangs holds one
// worker at most and the pool goes on with the voice connection.
struct Lanes {
  asio::any_io_executor work;
  std::shared_ptr<DeviceLane> devices;
};

// One connection. Each phase sets its deadline; the server's sweep looks at it a few times a
// second and cancels the socket's operations once it has passed, so no timer is set or
// cancelled per request or per connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const router::Router> router, Lanes lanes)
      : m_socket(std::move(socket)), m_router(std::move(router)), m_lanes(std::move(lanes)) {}

  asio::awaitable<void> run() {
    // No co_await inside conditions: GCC 12 miscompiles them.
    while (!m_stopping) {
      const bool has_request = co_await wait_for_request();
      if (!has_request) break;
      const bool keep_open = co_await serve_one();
      if (!keep_open) break;
    }
    co_await close();
  }

  // An idle connection closes at once, a busy one after its current answer.
  void stop() {
    m_stopping = true;
    if (m_idle) m_socket.cancel();
  }

  // Closes the connection now, whatever it is doing: every operation on it then fails at once.
  void abort() {
    m_stopping = true;
    error_code ignored;
    m_socket.close(ignored);
  }

  // Since when the connection has waited for its first or next request; nothing while it is
  // busy or already closing.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> idle_since() const {
    if (!m_idle || m_stopping) return std::nullopt;
    return m_idle_since;
  }

  // Ends the current phase when its deadline has passed at `now`.
  void check_deadline(std::chrono::steady_clock::time_point now) {
    if (now < m_deadline) return;
    m_timed_out = true;
    m_deadline = std::chrono::steady_clock::time_point::max();
    error_code ignored;
    m_socket.cancel(ignored);
  }

 private:
  // Starts a phase that must end within `from_now`.
  void set_deadline(std::chrono::steady_clock::duration from_now) {
    m_timed_out = false;
    m_deadline = std::chrono::steady_clock::now() + from_now;
  }

  // Waits for the first byte of the next request; false when the connection is to close. A new
  // connection has only the head limit for its first byte: one that never sends any holds its
  // slot no longer than one trickling its head.
  asio::awaitable<bool> wait_for_request() {
    if (m_buffer.size() > 0) co_return true;
    m_idle = true;
    m_idle_since = std::chrono::steady_clock::now();
    set_deadline(m_answered ? idle_timeout : head_timeout);
    auto [ec] = co_await m_socket.async_wait(tcp::socket::wait_read, use_tuple);
    m_idle = false;
    co_return !ec && !m_stopping;
  }

  // Reads and answers one request; false when the connection is to close.
  asio::awaitable<bool> serve_one() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(header_limit);
    // The router looks at the head before any body limit applies: a wrong content type wins.
    parser.body_limit(boost::none);
    set_deadline(head_timeout);
    auto [ec, n] = co_await http::async_read_header(m_socket, m_buffer, parser, use_tuple);
    if (ec) {
      if (is_http_error(ec) && ec != http::error::end_of_stream) {
        m_unread_input = true;
        router::Response refusal = m_router->head_unreadable(ec == http::error::header_limit);
        co_await write(std::move(refusal), true);
      }
      co_return false;
    }
    const router::Request& head = parser.get();
    const bool expects_continue = beast::iequals(head[http::field::expect], "100-continue");

    if (auto early = m_router->answer_without_body(head)) {
      bool close = false;
      if (!parser.is_done()) {
        const auto length = parser.content_length();
        // A client waiting for "100 Continue" may or may not send its body now; a small body
        // that is coming anyway is read and dropped so the connection can stay.
        close = expects_continue || (length && *length > router::body_limit);
        if (!close) {
          const bool read = co_await read_body(parser);
          close = !read;
        }
        m_unread_input = close;
      }
      co_return co_await write(std::move(*early), close);
    }

    // A route that blocks may come without a body (a GET).
    if (!parser.is_done()) {
      if (expects_continue) {
        http::response<http::empty_body> go_on{http::status::continue_, head.version()};
        set_deadline(io_timeout);
        auto [wec, wn] = co_await http::async_write(m_socket, go_on, use_tuple);
        if (wec) co_return false;
      }
      set_deadline(io_timeout);
      parser.body_limit(router::body_limit);
      auto [bec, bn] = co_await http::async_read(m_socket, m_buffer, parser, use_tuple);
      if (bec) {
        m_unread_input = true;
        const std::string reason =
            m_timed_out ? beast::error_code(beast::error::timeout).message() : bec.message();
        // Built apart from the co_await: GCC 12 destroys temporaries of a conditional inside one twice.
        router::Response refusal = bec == http::error::body_limit ? m_router->body_too_large(head)
                                                                  : m_router->body_unreadable(head, reason);
        co_await write(std::move(refusal), true);
        co_return false;
      }
    }
    if (m_router->blocks(parser.get())) co_return co_await respond_on_device_lane(parser.get());
    router::Response answer = co_await respond(parser.get());
    co_return co_await write(std::move(answer), false);
  }

  // Small bodies are answered here; reading a large one takes long enough that the other
  // connections should not wait for it, so it is answered on the worker pool.
  asio::awaitable<router::Response> respond(const router::Request& req) {
    if (req.body().size() <= inline_body_limit) co_return m_router->respond(req);
    co_return co_await respond_on_pool(req);
  }

  // The session resumes on its own executor when the answer is ready.
  asio::awaitable<router::Response> respond_on_pool(const router::Request& req) {
    co_return co_await asio::co_spawn(
        m_lanes.work,
        [this, &req]() -> asio::awaitable<router::Response> { co_return m_router->respond(req); },
        asio::use_awaitable);
  }

  // A device request waits for its turn, or is refused at once (and the connection closes, so
  // that a client retrying in a loop holds no slot); one that waited and whose client has gone
  // by its turn is dropped unanswered. One that had the lane at once is answered whatever its
  // client did meanwhile: a client that half-closes after its request still reads the answer.
  // False when the connection is to close.
  asio::awaitable<bool> respond_on_device_lane(const router::Request& req) {
    auto entered = co_await m_lanes.devices->enter();
    if (const auto* refusal = std::get_if<DeviceLane::Refusal>(&entered)) {
      const std::string_view text = *refusal == DeviceLane::Refusal::Full ? devices_busy_text : stopping_text;
      co_await write(m_router->unavailable(req, text), true);
      co_return false;
    }
    if (std::get<DeviceLane::Turn>(entered).waited() && client_gone()) co_return false;
    router::Response answer = co_await respond_on_pool(req);
    co_return co_await write(std::move(answer), false);
  }

  // Whether the client has closed or reset its end; asked without waiting.
  bool client_gone() {
    error_code ec;
    // The session's other operations are all asynchronous, which this mode leaves alone.
    m_socket.non_blocking(true, ec);
    if (ec) return false;
    std::array<char, 1> next{};
    const std::size_t n = m_socket.receive(asio::buffer(next), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) return false;
    return ec || n == 0;
  }

  asio::awaitable<bool> read_body(http::request_parser<http::string_body>& parser) {
    parser.body_limit(router::body_limit);
    set_deadline(io_timeout);
    auto [ec, n] = co_await http::async_read(m_socket, m_buffer, parser, use_tuple);
    co_return !ec;
  }

  // Writes `res`; true when the connection stays open for another request.
  asio::awaitable<bool> write(router::Response res, bool close) {
    if (close || m_stopping) res.keep_alive(false);
    // Set at the first answer: a connection that closes before it asks costs no system call.
    if (!m_answered) {
      error_code ignored;
      m_socket.set_option(tcp::no_delay(true), ignored);
      m_answered = true;
    }
    set_deadline(io_timeout);
    auto [ec, n] = co_await http::async_write(m_socket, res, use_tuple);
    co_return !ec && res.keep_alive();
  }

  asio::awaitable<void> close() {
    error_code ignored;
    if (m_unread_input) {
      // Closing with unread input makes the system reset the connection, which can destroy
      // the answer before the client has read it: end our side and drain what is still coming
      // first.
      m_socket.shutdown(tcp::socket::shutdown_send, ignored);
      set_deadline(linger_timeout);
      std::array<char, 16 * 1024> sink;
      for (;;) {
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
      }
    }
    m_socket.close(ignored);
  }

  tcp::socket m_socket;
  beast::flat_buffer m_buffer;
  std::shared_ptr<const router::Router> m_router;
  Lanes m_lanes;
  std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point m_idle_since;
  bool m_timed_out = false;
  bool m_idle = false;
  bool m_stopping = false;
  bool m_unread_input = false;
  bool m_answered = false;
};

// The accept loop, the open sessions and the deadline sweep, all on the one HTTP thread.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(tcp::acceptor acceptor, std::shared_ptr<const router::Router> router, asio::any_io_executor work,
         std::size_t cap)
      : m_io(acceptor.get_executor()),
        m_acceptor(std::move(acceptor)),
        m_router(std::move(router)),
        m_lanes{work, std::make_shared<DeviceLane>(m_io)},
        m_cap(cap),
        m_changed(m_io),
        m_backoff(m_io),
        m_sweep(m_io),
        m_grace(m_io) {}

  [[nodiscard]] const asio::any_io_executor& executor() const { return m_io; }

  asio::awaitable<void> accept_loop() {
    asio::co_spawn(m_io, sweep_deadlines(shared_from_this()),
                   common::log::LogIfThrew{"embervale_mumble_bridge", "http deadlines"});
    bool failing = false;
    while (!m_stopping) {
      auto [ec, socket] = co_await m_acceptor.async_accept(use_tuple);
      if (m_stopping) break;
      if (ec) {
        // Once per run of failures: out of descriptors, this would repeat twenty times a second.
        if (!failing) logger()->warn("accept failed: {}; retrying", ec.message());
        failing = true;
        m_backoff.expires_after(accept_backoff);
        co_await m_backoff.async_wait(use_tuple);
        continue;
      }
      failing = false;
      co_await make_room();
      if (m_stopping) break;
      start_session(std::move(socket));
    }
    while (!m_sessions.empty()) co_await wait_for_change();
    m_sweep.cancel();
    m_grace.cancel();
  }

  void stop() {
    m_stopping = true;
    error_code ignored;
    m_acceptor.close(ignored);
    m_backoff.cancel();
    m_lanes.devices->stop();
    for (auto& [id, session] : m_sessions) session->stop();
    m_changed.cancel();
    m_grace.expires_after(stop_grace);
    m_grace.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      for (auto& [id, session] : self->m_sessions) session->abort();
    });
  }

 private:
  void start_session(tcp::socket socket) {
    auto session = std::make_shared<Session>(std::move(socket), m_router, m_lanes);
    const std::uint64_t id = m_next_id++;
    m_sessions.emplace(id, session);
    asio::co_spawn(m_io, session->run(), [self = shared_from_this(), id](std::exception_ptr e) {
      common::log::LogIfThrew{"embervale_mumble_bridge", "http connection"}(e);
      self->m_sessions.erase(id);
      self->m_changed.cancel();
    });
  }

  // Returns once a slot is free for a connection just accepted, or stop() ran. At the cap the
  // connection idle longest closes to make room; when every one is busy, the new one waits until
  // one ends or goes idle.
  asio::awaitable<void> make_room() {
    while (!m_stopping && m_sessions.size() >= m_cap) {
      if (close_longest_idle()) {
        co_await wait_for_change();
      } else {
        co_await wait_for_change(deadline_sweep_period);
      }
    }
  }

  // False when no connection is idle.
  bool close_longest_idle() {
    Session* longest = nullptr;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::max();
    for (auto& [id, session] : m_sessions) {
      const auto idle = session->idle_since();
      if (idle && *idle < since) {
        since = *idle;
        longest = session.get();
      }
    }
    if (longest == nullptr) return false;
    longest->stop();
    return true;
  }

  // Returns after a session ended, stop() ran or `at_most` passed.
  asio::awaitable<void> wait_for_change(
      asio::steady_timer::duration at_most = asio::steady_timer::duration::max()) {
    m_changed.expires_after(at_most);
    co_await m_changed.async_wait(use_tuple);
  }

  static asio::awaitable<void> sweep_deadlines(std::shared_ptr<Server> self) {
    for (;;) {
      self->m_sweep.expires_after(deadline_sweep_period);
      auto [ec] = co_await self->m_sweep.async_wait(use_tuple);
      if (ec) co_return;
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, session] : self->m_sessions) session->check_deadline(now);
    }
  }

  asio::any_io_executor m_io;
  tcp::acceptor m_acceptor;
  std::shared_ptr<const router::Router> m_router;
  Lanes m_lanes;
  std::size_t m_cap;
  std::map<std::uint64_t, std::shared_ptr<Session>> m_sessions;
  std::uint64_t m_next_id = 0;
  asio::steady_timer m_changed;
  asio::steady_timer m_backoff;
  asio::steady_timer m_sweep;
  asio::steady_timer m_grace;
  bool m_stopping = false;
};

}  // namespace

std::size_t connection_cap(std::size_t descriptor_limit) {
  // A limit too small for the margin leaves half of itself for the bridge's own files.
  return std::min(max_connections, descriptor_limit - std::min(descriptor_margin, descriptor_limit / 2));
}

Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return socket_error(ec);
  if constexpr (platform::network::bind_reuses_address) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return socket_error(ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return socket_error(ec);
  acceptor.listen(listen_backlog, ec);
  if (ec) return socket_error(ec);
  return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const router::Router> router,
                            asio::awaitable<void> stop_signal, asio::any_io_executor work,
                            std::size_t connections) {
  auto server =
      std::make_shared<Server>(std::move(acceptor), std::move(router), std::move(work), connections);
  asio::co_spawn(
      server->executor(),
      [server, stop = std::move(stop_signal)]() mutable -> asio::awaitable<void> {
        co_await std::move(stop);
        server->stop();
      },
      common::log::LogIfThrew{"embervale_mumble_bridge", "shutdown signal"});
  co_await asio::co_spawn(server->executor(), server->accept_loop(), asio::use_awaitable);
}

}  // namespace embervale_mumble_bridge::http_server
