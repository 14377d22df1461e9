// One connection of the loopback HTTP service: the phases of its requests with their deadlines
// and size limits, the answers from the router, the device lane's turns, and its closing.
#pragma once

#include "device_lane.h"
#include "router.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace embervale_mumble_bridge::http_server {

// Where the answers that would hold the HTTP thread run: on the worker pool, the routes that
// wait on the audio devices in turns of the lane, so that a sound server that hangs holds one
// worker at most and the pool goes on with the voice connection.
struct Lanes {
  boost::asio::any_io_executor work;
  std::shared_ptr<DeviceLane> devices;
};

// One connection, used only on the HTTP thread. Each phase sets its deadline; the server's
// sweep looks at it a few times a second and cancels the socket's operations once it has
// passed, so no timer is set or cancelled per request or per connection. The session must live
// until run() has completed.
class Session {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const router::Router> router, Lanes lanes)
      : m_socket(std::move(socket)), m_router(std::move(router)), m_lanes(std::move(lanes)) {}

  // Serves requests until the connection is to close, then closes it.
  boost::asio::awaitable<void> run();

  // An idle connection closes at once, a busy one after its current answer.
  void stop();

  // Closes the connection now, whatever it is doing: every operation on it then fails at once.
  void abort();

  // Since when the connection has waited for its first or next request; nothing while it is
  // busy or already closing.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> idle_since() const;

  // Ends the current phase when its deadline has passed at `now`.
  void check_deadline(std::chrono::steady_clock::time_point now);

 private:
  // Starts a phase that must end within `from_now`.
  void set_deadline(std::chrono::steady_clock::duration from_now);

  // Waits for the first byte of the next request; false when the connection is to close. A new
  // connection has only the head limit for its first byte: one that never sends any holds its
  // slot no longer than one trickling its head.
  boost::asio::awaitable<bool> wait_for_request();

  // Reads and answers one request; false when the connection is to close.
  boost::asio::awaitable<bool> serve_one();

  // Small bodies are answered here; reading a large one takes long enough that the other
  // connections should not wait for it, so it is answered on the worker pool.
  boost::asio::awaitable<router::Response> respond(const router::Request& req);

  // The session resumes on its own executor when the answer is ready.
  boost::asio::awaitable<router::Response> respond_on_pool(const router::Request& req);

  // A device request waits for its turn, or is refused at once (and the connection closes, so
  // that a client retrying in a loop holds no slot); one that waited and whose client has gone
  // by its turn is dropped unanswered. One that had the lane at once is answered whatever its
  // client did meanwhile: a client that half-closes after its request still reads the answer.
  // False when the connection is to close.
  boost::asio::awaitable<bool> respond_on_device_lane(const router::Request& req);

  // Whether the client has closed or reset its end; asked without waiting.
  bool client_gone();

  boost::asio::awaitable<bool> read_body(
      boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

  // Writes `res`; true when the connection stays open for another request.
  boost::asio::awaitable<bool> write(router::Response res, bool close);

  boost::asio::awaitable<void> close();

  boost::asio::ip::tcp::socket m_socket;
  boost::beast::flat_buffer m_buffer;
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

}  // namespace embervale_mumble_bridge::http_server
