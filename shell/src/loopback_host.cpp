// The loopback test host's transport: Boost.Beast on 127.0.0.1, one coroutine per connection on a
// single thread (the host thread the dispatcher expects). It reads a request, asks the router and
// writes the answer; the event stream carries the channel's batches, each left queued until a
// stream has written it whole.
#include "shell/loopback_host.h"

#include "loopback_router.h"
#include "recording_host.h"
#include "runtime.h"
#include "shell/dispatch.h"
#include "shell/native_host.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// The connection of one event stream. It ends when its client hangs up, when a newer stream
// replaces it or when the host finishes; ending cancels a write in progress.
struct EventStream {
  explicit EventStream(beast::tcp_stream s)
      : socket(std::move(s)), wake(socket.get_executor(), asio::steady_timer::time_point::max()) {}

  void end() {
    ended = true;
    wake.cancel();
    socket.cancel();
  }

  beast::tcp_stream socket;
  asio::steady_timer wake;
  bool ended = false;
};

class LoopbackHost {
 public:
  LoopbackHost(Context& context, Builder& builder, std::shared_ptr<AppCore> core, asio::io_context& io,
               tcp::acceptor acceptor)
      : m_context(context),
        m_builder(builder),
        m_core(std::move(core)),
        m_io(io),
        m_acceptor(std::move(acceptor)),
        m_site(site(m_acceptor.local_endpoint().port())),
        m_recorder(context.config.window, io.get_executor()),
        m_dispatcher(context, builder, AppHandle(m_core), m_core->channel, m_recorder),
        m_router(context, m_site, m_dispatcher, m_recorder, AppHandle(m_core)) {}

  [[nodiscard]] std::string url() const { return m_site.origin + "/#token=" + m_site.token; }

  asio::awaitable<void> accept_loop();
  // Called on the host thread when the channel has something queued.
  void pump() {
    if (m_stream) m_stream->wake.cancel();
  }

 private:
  static loopback::Site site(std::uint16_t port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return {host, "http://" + host, random_token()};
  }

  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> stream_events(std::shared_ptr<EventStream> stream);
  static asio::awaitable<void> watch_hangup(std::shared_ptr<EventStream> stream);
  void finish();
  void stop();

  Context& m_context;
  Builder& m_builder;
  std::shared_ptr<AppCore> m_core;
  asio::io_context& m_io;
  tcp::acceptor m_acceptor;
  loopback::Site m_site;
  RecordingHost m_recorder;
  Dispatcher m_dispatcher;
  loopback::Router m_router;
  std::shared_ptr<EventStream> m_stream;
  bool m_closing = false;  // the window is gone; the stream still carries the last answers
};

asio::awaitable<void> LoopbackHost::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await m_acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(m_io, session(std::move(socket)),
                   common::log::LogIfThrew{"shell::loopback", "loopback session"});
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
    auto [res, after] = m_router.route(parser.get());
    if (after == loopback::After::Stream) {
      stream.expires_never();
      http::response_serializer<http::string_body> serializer(res);
      auto [head_error, head_bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
      if (head_error) break;
      co_await stream_events(std::make_shared<EventStream>(std::move(stream)));
      co_return;
    }
    const bool keep_alive = res.keep_alive();
    auto [write_error, written] = co_await http::async_write(stream, res, use_tuple);
    if (after == loopback::After::Close) {
      finish();
      break;
    }
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A client of the stream sends nothing after its request, so a read that completes means it hung
// up; without this the next batch would be written into a connection nobody reads.
asio::awaitable<void> LoopbackHost::watch_hangup(std::shared_ptr<EventStream> stream) {
  std::array<char, 256> ignored;
  for (;;) {
    auto [ec, n] = co_await stream->socket.async_read_some(asio::buffer(ignored), use_tuple);
    if (ec) break;
  }
  if (!stream->ended) stream->end();
}

asio::awaitable<void> LoopbackHost::stream_events(std::shared_ptr<EventStream> stream) {
  if (m_stream) m_stream->end();
  m_stream = stream;
  asio::co_spawn(m_io, watch_hangup(stream),
                 common::log::LogIfThrew{"shell::loopback", "loopback stream watch"});

  // A comment line first, so the page sees the stream open before any batch.
  constexpr std::string_view opened = ": open\n\n";
  auto [open_error, open_bytes] = co_await asio::async_write(stream->socket, asio::buffer(opened), use_tuple);
  while (!open_error && !stream->ended) {
    auto batch = m_core->channel->peek();
    if (!batch) {
      if (m_closing) break;
      stream->wake.expires_at(asio::steady_timer::time_point::max());
      co_await stream->wake.async_wait(use_tuple);
      continue;
    }
    const std::string event = sse_event(batch->text);
    auto [ec, n] = co_await asio::async_write(stream->socket, asio::buffer(event), use_tuple);
    // Only a batch written whole to the live stream leaves the queue; the next stream sends the rest.
    if (ec || stream->ended) break;
    m_core->channel->consume(batch->count);
  }
  if (m_stream == stream) m_stream.reset();
  if (!stream->ended) stream->end();
  beast::error_code ignored;
  stream->socket.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->socket.close();
  if (m_closing && !m_stream) stop();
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
  if (m_stream) m_stream->end();
  m_io.stop();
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
    asio::co_spawn(io, host.accept_loop(),
                   common::log::LogIfThrew{"shell::loopback", "loopback accept loop"});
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
