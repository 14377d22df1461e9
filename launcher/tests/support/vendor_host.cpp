// The loopback vendor host: blocking Asio sockets, requests read with Beast's parser, replies
// written by hand so that a route can break the protocol on purpose.
#include "vendor_host.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace app_lib::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The size of each read-and-write step for file bodies when the route sets no piece size.
constexpr std::size_t file_piece_bytes = 256 * 1024;

// Byte-wise case-insensitive comparison; the four-iterator std::equal is false when the lengths
// differ, so a prefix of a header name never matches.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Wakes a thread blocked on the socket: Linux ends a blocking accept or read on shutdown.
void wake(tcp::socket& s) {
  ::shutdown(s.native_handle(), SHUT_RDWR);
}

}  // namespace

// A reply with a JSON Content-Type header and the text as its body.
Route Route::json(std::string text, int status) {
  return Route{.status = status, .body = std::move(text), .headers = {{"Content-Type", "application/json"}}};
}

// A reply whose Location header names the target, with the body "moved".
Route Route::redirect(std::string location, int status) {
  return Route{.status = status, .body = "moved", .headers = {{"Location", std::move(location)}}};
}

// Returns the value of the first header whose name matches regardless of case; later duplicates
// are not seen.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Shared state of one host. The mutex guards stopped, routes, requests, sockets and threads. port
// and latency are set before any thread starts and are read without locking.
struct VendorHost::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::chrono::milliseconds latency{0};

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  // Sleeps for `d` unless the host stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate's value, so this is false as soon as stopped
    // is set, even with a zero delay.
    return !stopped_cv.wait_for(lock, d, [&] { return stopped; });
  }

  // Gives each accepted connection its own thread and keeps its socket so the destructor can wake
  // it.
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lock(mutex);
      // Checking stopped under the lock after accept means no socket or thread is added once the
      // destructor has set it, which lets the destructor join every thread it sees. Other accept
      // errors just retry.
      if (stopped) return;
      if (ec) continue;
      // Head and body go out in separate writes; without this, Nagle's algorithm and the
      // client's delayed acknowledgement hold each small reply back by tens of milliseconds.
      socket->set_option(tcp::no_delay(true), ec);
      sockets.push_back(socket);
      threads.emplace_back([this, socket] { serve(*socket); });
    }
  }

  // Records every request, even one with no route, then copies the route out, so a set() made
  // meanwhile affects only later requests. The whole target is matched exactly, and unknown
  // targets get 404 "no route".
  Route lookup(const Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (auto it = routes.find(request.target); it != routes.end()) return it->second;
    return Route{.status = 404, .body = "no route"};
  }

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser for each request, while the buffer persists so bytes read past one request
      // start the next; bodies up to 4 GiB are accepted.
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{1} << 32);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      Request request{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
      const Route route = lookup(request);
      // Waits the host latency plus the route's head delay before replying. A drop route then
      // closes with no reply at all, and stopping during the wait also ends the connection.
      if (!pause(latency + route.head_delay) || route.drop) break;
      // Keeps the connection for another request only when the reply was complete and the request
      // allows keep-alive.
      if (!reply(socket, route) || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Sends the route's reply; false when the connection must close afterwards.
  bool reply(tcp::socket& socket, const Route& route) {
    std::ifstream file;
    std::uint64_t total = route.body.size();
    if (route.file) {
      file.open(*route.file, std::ios::binary);
      if (!file) throw std::runtime_error("vendor host: cannot read " + route.file->string());
      total = std::filesystem::file_size(*route.file);
    }
    // The reason phrase comes from Beast's table for the status. Content-Length declares
    // route.content_length when given, otherwise the real body size, so a route can announce more
    // or fewer bytes than it sends.
    const auto status = http::int_to_status(static_cast<unsigned>(route.status));
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " +
                       std::string(http::obsolete_reason(status)) + "\r\n";
    const std::uint64_t declared = route.content_length.value_or(total);
    if (!route.endless) head += "Content-Length: " + std::to_string(declared) + "\r\n";
    for (const auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    if (ec) return false;
    // An endless reply has no Content-Length and sends the body again every piece_delay until the
    // host stops or a write fails, after which the connection closes.
    if (route.endless) {
      while (!ec && pause(route.piece_delay)) asio::write(socket, asio::buffer(route.body), ec);
      return false;
    }

    // send_only can cut the body short. A piece is route.piece, else 256 KiB for files, else the
    // whole body; a 10-byte body with piece 4 goes out as 4, 4 and 2 bytes, each after
    // piece_delay.
    const std::uint64_t to_send = std::min(total, route.send_only.value_or(total));
    const std::size_t piece = route.piece != 0 ? route.piece : route.file ? file_piece_bytes : total;
    // At least one byte, so an empty body with piece 0 still has a valid buffer and sends nothing.
    std::vector<char> bytes(std::max<std::size_t>(piece, 1));
    for (std::uint64_t sent = 0; sent < to_send;) {
      if (!pause(route.piece_delay)) return false;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to_send - sent));
      if (route.file) {
        file.read(bytes.data(), static_cast<std::streamsize>(n));
      } else {
        std::copy_n(route.body.data() + sent, n, bytes.data());
      }
      asio::write(socket, asio::buffer(bytes.data(), n), ec);
      if (ec) return false;
      sent += n;
    }
    // Only a reply whose sent bytes equal the declared length keeps the connection. Otherwise,
    // with content_length 100 and a 40-byte body for example, a hold route stalls until the host
    // stops, and then the connection closes.
    if (to_send == declared) return true;
    if (route.hold) {
      std::unique_lock lock(mutex);
      stopped_cv.wait(lock, [&] { return stopped; });
    }
    return false;
  }
};

// Binding to port 0 on loopback lets the system choose a free port, which is read back. The
// acceptor thread starts only after the state is filled in.
VendorHost::VendorHost(std::chrono::milliseconds latency) : m_state(std::make_shared<State>()) {
  auto& s = *m_state;
  s.latency = latency;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  s.acceptor.open(loopback.protocol());
  s.acceptor.bind(loopback);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.acceptor_thread = std::thread([&s] { s.accept_loop(); });
}

// Sets stopped and shuts every connection down under the lock so blocked reads end, then wakes
// pauses and holds. Shutting the acceptor ends the blocking accept, and the accept thread is
// joined before the serving threads.
VendorHost::~VendorHost() {
  auto& s = *m_state;
  {
    std::lock_guard lock(s.mutex);
    s.stopped = true;
    for (const auto& socket : s.sockets) wake(*socket);
  }
  s.stopped_cv.notify_all();
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  s.acceptor_thread.join();
  // No thread is added once stopped is set.
  for (auto& t : s.threads) t.join();
}

std::uint16_t VendorHost::port() const {
  return m_state->port;
}

std::string VendorHost::base_url() const {
  return "http://127.0.0.1:" + std::to_string(m_state->port);
}

// Adds or replaces the route for an exact target.
void VendorHost::set(std::string target, Route route) {
  std::lock_guard lock(m_state->mutex);
  m_state->routes.insert_or_assign(std::move(target), std::move(route));
}

void VendorHost::remove(const std::string& target) {
  std::lock_guard lock(m_state->mutex);
  m_state->routes.erase(target);
}

// A copy of every request so far, in arrival order, including unrouted ones.
std::vector<Request> VendorHost::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

// Counts recorded requests whose target matches exactly, query string included.
std::size_t VendorHost::hits(std::string_view target) const {
  std::lock_guard lock(m_state->mutex);
  return static_cast<std::size_t>(std::count_if(m_state->requests.begin(), m_state->requests.end(),
                                                [&](const Request& r) { return r.target == target; }));
}

// Binds a free loopback port and returns its number after the acceptor closes on return, so this
// host no longer listens there.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace app_lib::testing
