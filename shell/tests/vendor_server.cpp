// The updater tests' loopback vendor, with Boost.Beast over plain or TLS sockets.
#include "vendor_server.h"

#include "platform/process.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>
#include <thread>

namespace shell_test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace

// The mutex guards `answers`, `requested` and `stopping`, which both the test thread and the
// server thread touch.
struct VendorServer::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port; origin() and the destructor read it back from the
  // acceptor.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<std::string> requested;
  std::thread thread;
  bool stopping = false;

  // The delay goes back through `delay` so that serve sleeps after the lock is released, and set()
  // or requests() are not held up meanwhile.
  http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                           std::chrono::milliseconds& delay) {
    std::string path(request.target());
    std::lock_guard lock(mutex);
    // The path is recorded before the lookup, so requests() lists unknown paths too.
    requested.push_back(path);
    http::response<http::string_body> response;
    response.version(11);
    // Each connection carries one request, so every answer closes the connection.
    response.keep_alive(false);
    const auto found = answers.find(path);
    if (found == answers.end()) {
      response.result(http::status::not_found);
      response.body() = "not found";
      response.prepare_payload();
      return response;
    }
    delay = found->second.delay;
    response.result(found->second.status);
    if (found->second.location) response.set(http::field::location, *found->second.location);
    response.body() = found->second.body;
    // prepare_payload would set Content-Length, so chunked answers skip it.
    if (found->second.chunked)
      response.chunked(true);
    else
      response.prepare_payload();
    return response;
  }

  template <class Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::beast::error_code ec;
    // A read error drops the connection without any answer.
    http::read(stream, buffer, request, ec);
    if (ec) return;
    std::chrono::milliseconds delay{0};
    auto response = answer(request, delay);
    std::this_thread::sleep_for(delay);
    http::write(stream, response, ec);
  }

  // Connections are served one at a time, so a delayed answer also delays every connection queued
  // behind it.
  void run() {
    for (;;) {
      tcp::socket socket(io);
      boost::beast::error_code ec;
      acceptor.accept(socket, ec);
      {
        std::lock_guard lock(mutex);
        // The stop flag is checked after accept returns, so the destructor's wake-up connection
        // ends the loop instead of being served.
        if (stopping) return;
      }
      if (ec) continue;
      if (tls) {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
        // Shutdown errors are ignored, as the peer may already have closed the connection.
        stream.shutdown(ec);
      } else {
        serve(socket);
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
};

// The TLS context is ready before the thread starts, so run() sees it from the first connection.
// The loaders without an error-code argument throw if a file cannot be used.
VendorServer::VendorServer(std::optional<TlsFiles> tls) : m_impl(std::make_unique<Impl>()) {
  if (tls) {
    m_impl->tls.emplace(asio::ssl::context::tls_server);
    m_impl->tls->use_certificate_chain_file(tls->certificate.string());
    m_impl->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
  }
  // The raw pointer stays valid because the destructor joins the thread before `m_impl` is
  // destroyed.
  m_impl->thread = std::thread([impl = m_impl.get()] { impl->run(); });
}

VendorServer::~VendorServer() {
  {
    std::lock_guard lock(m_impl->mutex);
    // The flag is set under the lock before the wake-up connection, so run() is sure to see it
    // once accept returns.
    m_impl->stopping = true;
  }
  // Wakes the blocked accept with one last connection.
  boost::beast::error_code ec;
  tcp::socket poke(m_impl->io);
  poke.connect(m_impl->acceptor.local_endpoint(), ec);
  m_impl->thread.join();
}

std::string VendorServer::origin() const {
  return std::string(m_impl->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(m_impl->acceptor.local_endpoint().port());
}

void VendorServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(m_impl->mutex);
  // A later call for the same path replaces the earlier answer, even while the server is running.
  m_impl->answers[path] = std::move(answer);
}

std::vector<std::string> VendorServer::requests() const {
  std::lock_guard lock(m_impl->mutex);
  // The list is copied under the lock, so the caller can read it while requests keep arriving.
  return m_impl->requested;
}

TlsFiles make_certificate(const std::filesystem::path& folder) {
  TlsFiles files{folder / "cert.pem", folder / "key.pem"};
  auto made = platform::process::run_system_tool(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                  files.key.string(), "-out", files.certificate.string()});
  // The error is thrown both when the tool cannot be run and when it exits with failure.
  if (!made || !made->success()) throw std::runtime_error("openssl could not make a certificate");
  return files;
}

}  // namespace shell_test
