// The phases of a connection's requests, each under its deadline, and its closing.
#include "http_session.h"

#include "http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <string_view>
#include <variant>

namespace embervale_mumble_bridge::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long unread input is drained before a connection that refused it closes.
constexpr auto linger_timeout = std::chrono::seconds(2);

constexpr std::string_view devices_busy_text =
    "Too many audio device requests are waiting; try again shortly";
constexpr std::string_view stopping_text = "The bridge is shutting down";

bool is_http_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

asio::awaitable<void> Session::run() {
  // No co_await inside conditions: GCC 12 miscompiles them.
  while (!m_stopping) {
    const bool has_request = co_await wait_for_request();
    if (!has_request) break;
    const bool keep_open = co_await serve_one();
    if (!keep_open) break;
  }
  co_await close();
}

void Session::stop() {
  m_stopping = true;
  if (m_idle) m_socket.cancel();
}

void Session::abort() {
  m_stopping = true;
  error_code ignored;
  m_socket.close(ignored);
}

std::optional<std::chrono::steady_clock::time_point> Session::idle_since() const {
  if (!m_idle || m_stopping) return std::nullopt;
  return m_idle_since;
}

void Session::check_deadline(std::chrono::steady_clock::time_point now) {
  if (now < m_deadline) return;
  m_timed_out = true;
  m_deadline = std::chrono::steady_clock::time_point::max();
  error_code ignored;
  m_socket.cancel(ignored);
}

void Session::set_deadline(std::chrono::steady_clock::duration from_now) {
  m_timed_out = false;
  m_deadline = std::chrono::steady_clock::now() + from_now;
}

asio::awaitable<bool> Session::wait_for_request() {
  if (m_buffer.size() > 0) co_return true;
  m_idle = true;
  m_idle_since = std::chrono::steady_clock::now();
  set_deadline(m_answered ? idle_timeout : head_timeout);
  auto [ec] = co_await m_socket.async_wait(tcp::socket::wait_read, use_tuple);
  m_idle = false;
  co_return !ec && !m_stopping;
}

asio::awaitable<bool> Session::serve_one() {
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

asio::awaitable<router::Response> Session::respond(const router::Request& req) {
  if (req.body().size() <= inline_body_limit) co_return m_router->respond(req);
  co_return co_await respond_on_pool(req);
}

asio::awaitable<router::Response> Session::respond_on_pool(const router::Request& req) {
  co_return co_await asio::co_spawn(
      m_lanes.work, [this, &req]() -> asio::awaitable<router::Response> { co_return m_router->respond(req); },
      asio::use_awaitable);
}

asio::awaitable<bool> Session::respond_on_device_lane(const router::Request& req) {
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

bool Session::client_gone() {
  error_code ec;
  // The session's other operations are all asynchronous, which this mode leaves alone.
  m_socket.non_blocking(true, ec);
  if (ec) return false;
  std::array<char, 1> next{};
  const std::size_t n = m_socket.receive(asio::buffer(next), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block) return false;
  return ec || n == 0;
}

asio::awaitable<bool> Session::read_body(http::request_parser<http::string_body>& parser) {
  parser.body_limit(router::body_limit);
  set_deadline(io_timeout);
  auto [ec, n] = co_await http::async_read(m_socket, m_buffer, parser, use_tuple);
  co_return !ec;
}

asio::awaitable<bool> Session::write(router::Response res, bool close) {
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

asio::awaitable<void> Session::close() {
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

}  // namespace embervale_mumble_bridge::http_server
