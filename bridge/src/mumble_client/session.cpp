// Set-up, read loop and end of one voice connection.
#include "mumble_client/session.h"

#include "mumble_client/control.h"
#include "mumble_client/framing.h"
#include "mumble_client/io_error.h"
#include "mumble_client/messages.h"
#include "mumble_client/receive_path.h"
#include "mumble_client/tasks.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>

namespace embervale_mumble_bridge::mumble_client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("embervale_mumble_bridge::mumble_client");
  return log;
}

// The TLS connection and what its handshake refers to. Tasks keep the stream; the rest goes
// with the connection.
struct Link {
  explicit Link(const tls::Sha256& pin) : verifier(pin) {}
  tls::PinnedCertVerifier verifier;
  std::optional<ssl::context> context;
  std::shared_ptr<TlsStream> stream;
};

// A task of the connection that the connection stops at its end.
class StoppableTask {
 public:
  template <class Awaitable>
  StoppableTask(const asio::any_io_executor& executor, Awaitable task, const char* name)
      : m_signal(std::make_shared<asio::cancellation_signal>()) {
    // The handler keeps the signal alive until the task has finished with its slot.
    asio::co_spawn(
        executor, std::move(task),
        asio::bind_cancellation_slot(m_signal->slot(), [signal = m_signal, name](std::exception_ptr e) {
          common::log::LogIfThrew{"embervale_mumble_bridge", name}(e);
        }));
  }
  // Cancels the task at its current wait; call on the connection's strand.
  void stop() { m_signal->emit(asio::cancellation_type::terminal); }

 private:
  std::shared_ptr<asio::cancellation_signal> m_signal;
};

// The one deadline of a connection attempt, from its start through the name lookup, the TCP
// connect and the TLS handshake. When it passes it cancels the operation bound to it; one that
// has completed by then keeps its result, even when its end and the deadline meet in one turn.
// Used on the connection's strand.
class AttemptDeadline {
 public:
  using Clock = asio::steady_timer::clock_type;

  AttemptDeadline(const asio::any_io_executor& executor, Clock::duration limit)
      : m_state(std::make_shared<State>(executor, Clock::now() + limit)) {
    m_state->timer.async_wait([state = m_state](error_code ec) {
      if (ec || state->finished) return;
      state->passed = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
  }
  AttemptDeadline(const AttemptDeadline&) = delete;
  AttemptDeadline& operator=(const AttemptDeadline&) = delete;
  ~AttemptDeadline() { finish(); }

  // `token`, cancelled when the deadline passes. One operation at a time.
  template <class Token>
  auto bind(Token token) {
    return asio::bind_cancellation_slot(m_state->signal.slot(), std::move(token));
  }
  [[nodiscard]] bool passed() const { return m_state->passed; }
  [[nodiscard]] Clock::time_point at() const { return m_state->at; }
  // The attempt is through: the deadline no longer applies.
  void finish() {
    m_state->finished = true;
    m_state->timer.cancel();
    m_state->signal.slot().clear();
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, Clock::time_point when) : timer(executor, when), at(when) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    Clock::time_point at;
    bool passed = false;
    bool finished = false;
  };
  std::shared_ptr<State> m_state;
};

// TCP to the first address that accepts, then the TLS handshake; all within the one deadline.
asio::awaitable<Result<std::unique_ptr<Link>>> establish(const SessionConfig& config, const std::string& addr,
                                                         LookupLane& lookups) {
  const auto executor = co_await asio::this_coro::executor;
  AttemptDeadline deadline(executor, config.connect_timeout);
  const auto timed_out = [&] {
    return Error(ErrorKind::Transport, fmt::format("timed out after {} s", config.connect_timeout.count()));
  };
  auto link = std::make_unique<Link>(config.pin);
  auto context = tls::client_context(link->verifier);
  if (!context) co_return context.error();
  link->context.emplace(std::move(*context));
  link->stream = std::make_shared<TlsStream>(executor, *link->context);

  Endpoints endpoints;
  error_code ec;
  const auto address = asio::ip::make_address(config.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, config.port);
  } else {
    auto found = co_await lookups.answer(deadline.at());
    if (!found) co_return Error(fmt::format("connect {}", addr), timed_out());
    if (!*found) co_return Error(fmt::format("connect {}", addr), found->error());
    endpoints = std::move(**found);
  }
  if (endpoints.empty()) {
    co_return Error(fmt::format("connect {}", addr),
                    Error(ErrorKind::Transport, "could not resolve to any address"));
  }
  auto [cec, endpoint] =
      co_await asio::async_connect(link->stream->lowest_layer(), endpoints, deadline.bind(use_tuple));
  if (cec) co_return Error(fmt::format("connect {}", addr), deadline.passed() ? timed_out() : io_error(cec));
  // Voice packets leave one by one; none may wait for the previous one's acknowledgement.
  link->stream->lowest_layer().set_option(tcp::no_delay(true), ec);

  auto name = tls::server_name(config.host);
  if (!name) co_return name.error();
  if (name->kind == tls::ServerName::Kind::Dns) {
    SSL_set_tlsext_host_name(link->stream->native_handle(), name->text.c_str());
  }
  auto [hec] = co_await link->stream->async_handshake(ssl::stream_base::client, deadline.bind(use_tuple));
  deadline.finish();
  if (hec) {
    if (const auto& mismatch = link->verifier.mismatch()) {
      co_return Error("tls handshake", Error(ErrorKind::Pin, *mismatch));
    }
    co_return Error("tls handshake", deadline.passed() ? timed_out() : io_error(hec));
  }
  logger()->info("[mumble-client] TLS handshake OK");
  co_return link;
}

asio::awaitable<Result<void>> send_now(TlsStream& stream, std::vector<std::uint8_t> frame, const char* step) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), use_tuple);
  if (ec) co_return Error(step, io_error(ec));
  co_return Result<void>{};
}

// Closes the connection's socket once nothing has been read for `read_idle_timeout`, so that
// the pending read ends. Reads only move a stamp; the timer wakes when the deadline could be up.
class IdleDeadline {
 public:
  IdleDeadline(const asio::any_io_executor& executor, std::shared_ptr<TlsStream> stream)
      : m_state(std::make_shared<State>(executor, std::move(stream))) {
    arm(m_state);
  }
  IdleDeadline(const IdleDeadline&) = delete;
  IdleDeadline& operator=(const IdleDeadline&) = delete;
  ~IdleDeadline() { m_state->timer.cancel(); }

  void read_now() { m_state->last_read = Clock::now(); }
  [[nodiscard]] bool expired() const { return m_state->expired; }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    State(const asio::any_io_executor& executor, std::shared_ptr<TlsStream> s)
        : timer(executor), stream(std::move(s)), last_read(Clock::now()) {}
    asio::steady_timer timer;
    std::shared_ptr<TlsStream> stream;
    Clock::time_point last_read;
    bool expired = false;
  };

  // On the connection's strand, like the reads.
  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->last_read + read_idle_timeout);
    state->timer.async_wait([state](error_code ec) {
      if (ec) return;
      if (Clock::now() - state->last_read < read_idle_timeout) {
        arm(state);
        return;
      }
      state->expired = true;
      error_code ignored;
      state->stream->lowest_layer().close(ignored);
    });
  }

  std::shared_ptr<State> m_state;
};

// A write of the writer task that failed or passed its deadline: the socket is broken or the
// server reads no more, so the connection ends with it. The writer records it and cancels the
// pending read, which the read loop then ends on.
struct WriteFailure {
  std::optional<Error> error;
};

Result<void> ended_by(const Error& write_error) {
  return Error(fmt::format("stream write: {}", write_error.message()), write_error);
}

// Everything the read loop meets until the connection ends.
asio::awaitable<Result<void>> read_loop(const std::shared_ptr<TlsStream>& stream, ReceivePath& voice,
                                        const WriteFailure& write) {
  IdleDeadline idle(co_await asio::this_coro::executor, stream);
  ControlHandler handler(voice);
  framing::FrameSplitter splitter;
  AliveStamp alive(std::chrono::steady_clock::now());
  std::uint64_t read_count = 0;
  std::array<std::uint8_t, 16 * 1024> buffer;
  const auto failed = [&](const Error& e) -> Result<void> {
    logger()->error("[mumble-client] stream read FAILED after {} packets: {}", read_count, e.debug());
    return Error(fmt::format("stream read: {}", e.message()), e);
  };
  for (;;) {
    if (write.error) co_return ended_by(*write.error);
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), use_tuple);
    if (write.error) co_return ended_by(*write.error);
    if (idle.expired()) {
      logger()->warn("[mumble-client] nothing read from the server for {} s, ending the connection",
                     read_idle_timeout.count());
      co_return Error(ErrorKind::Transport,
                      fmt::format("stream read: nothing received for {} s", read_idle_timeout.count()));
    }
    if (n > 0) idle.read_now();
    splitter.append(std::span<const std::uint8_t>(buffer.data(), n));
    for (;;) {
      auto frame = splitter.next();
      if (!frame) co_return failed(frame.error());
      if (!*frame) break;
      ++read_count;
      if (alive.due(std::chrono::steady_clock::now())) {
        logger()->info("[mumble-client] alive \u2014 {} control packets read, conexi\u00f3n activa",
                       read_count);
      }
      if (auto rejected = handler.handle(**frame)) co_return std::move(*rejected);
    }
    if (!ec) continue;
    if (ec == asio::error::eof) {
      if (splitter.has_partial())
        co_return failed(Error(ErrorKind::Framing, "end of stream inside a message"));
      logger()->warn("[mumble-client] connection closed normally \u2014 read {} packets total", read_count);
      co_return Result<void>{};
    }
    co_return failed(io_error(ec));
  }
}

}  // namespace

asio::awaitable<Result<void>> run_session(SessionConfig config, VoiceShares shares, AudioPaths& audio,
                                          LookupLane& lookups) {
  const auto executor = co_await asio::this_coro::executor;
  tls::init_process_defaults();
  const std::string addr = fmt::format("{}:{}", config.host, config.port);
  logger()->info("[mumble-client] connecting to {} as {}", addr, config.username);

  auto established = co_await establish(config, addr, lookups);
  if (!established) co_return established.error();
  const std::unique_ptr<Link> link = std::move(*established);
  const auto stream = link->stream;
  const auto shut_down = [&] {
    error_code ignored;
    stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream->lowest_layer().close(ignored);
  };

  // Written straight onto the stream: the writer task does not exist yet.
  auto sent = co_await send_now(*stream, messages::version_frame(), "send Version");
  if (sent)
    sent = co_await send_now(*stream, messages::authenticate_frame(config.username), "send Authenticate");
  if (!sent) {
    shut_down();
    co_return sent.error();
  }
  logger()->info("[mumble-client] Authenticate sent, awaiting ServerSync");

  std::optional<bounded_queue::Receiver<EncodedFrame>> frames;
  if (auto capture = audio.start_capture(executor, shares)) {
    frames.emplace(std::move(capture->frames));
    shares.stats->capture_ok.store(true);
    // The context it replaces, with its stream, goes after the lock.
    const auto replaced = shares.capture_context->exchange(std::move(capture->context));
  } else {
    logger()->warn("[mumble-client] capture init failed: {} (mic disabled)", capture.error().message());
    shares.stats->capture_ok.store(false);
  }

  auto mixer = std::make_shared<voice::Mixer>(shares.listener);
  if (auto playback = audio.start_playback(mixer, shares)) {
    shares.stats->playback_ok.store(true);
    const auto replaced = shares.playback_context->exchange(std::move(*playback));
    shares.playback_error->store(std::nullopt);
  } else {
    logger()->warn("[mumble-client] playback init failed: {} (audio disabled)", playback.error().message());
    shares.stats->playback_ok.store(false);
    shares.playback_error->store(playback.error().message());
    mixer.reset();
  }

  shares.stats->mumble_connected.store(true);

  auto control = bounded_queue::make_queue<ControlMessage>(control_queue_capacity);
  auto write = std::make_shared<WriteFailure>();
  const auto write_failed = [write, stream](const Error& e) {
    write->error = e;
    error_code ignored;
    stream->lowest_layer().cancel(ignored);
  };
  StoppableTask writer(executor,
                       writer_task(stream, std::move(control.receiver), config.write_timeout, write_failed),
                       "writer task");
  auto sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (frames) {
    asio::co_spawn(executor,
                   mic_send_task(std::move(*frames), sequence, shares.listener, shares.voice_range,
                                 control.sender, shares.stats),
                   common::log::LogIfThrew{"embervale_mumble_bridge", "mic send task"});
    logger()->info("[mumble-client] mic capture task started");
  }
  ReceivePath voice(shares.stats, std::move(mixer));
  StoppableTask ping(executor, ping_task(shares.stats, control.sender), "ping task");

  auto result = co_await read_loop(stream, voice, *write);

  // Whatever the end, nothing of this connection writes on after it: the writer and the ping
  // stop at their current wait, the queue's close wakes what waits on it.
  writer.stop();
  ping.stop();
  control.sender.close();
  shut_down();
  shares.stats->mumble_connected.store(false);
  co_return result;
}

}  // namespace embervale_mumble_bridge::mumble_client
