// Accept loop with its cap, connection sessions and the bounded stop of the loopback HTTP service.
#include "http_server.h"

#include "device_lane.h"
#include "http_session.h"

#include "common/log.h"
#include "platform/network.h"
#include "platform/os_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>

namespace embervale_mumble_bridge::http_server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// With as_tuple, errors come back as values in the result, so the awaits below never throw on a
// failed accept or a cancelled timer.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int listen_backlog = 128;
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("embervale_mumble_bridge");
  return log;
}

// System-category codes get their text from platform::OsError; any other category uses boost's
// message.
Error socket_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error(platform::OsError(ec.value()).text());
  return Error(ec.message());
}

// The accept loop, the open sessions and the deadline sweep, all on the one HTTP thread.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Every timer and the DeviceLane run on the acceptor's executor, the HTTP thread, while the
  // Lanes hold `work` for the blocking device calls.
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
      // stop() closes the acceptor, which ends the pending accept with an error. Checking
      // m_stopping first keeps that error from being logged as a failure.
      if (m_stopping) break;
      if (ec) {
        // Once per run of failures: out of descriptors, this would repeat twenty times a second.
        if (!failing) logger()->warn("accept failed: {}; retrying", ec.message());
        failing = true;
        // stop() cancels m_backoff, so a pause in progress does not delay the stop.
        m_backoff.expires_after(accept_backoff);
        co_await m_backoff.async_wait(use_tuple);
        continue;
      }
      failing = false;
      // make_room may wait for a long time, so m_stopping is checked again before starting a
      // session.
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
    // Sessions still open after stop_grace are aborted. If they all end first, accept_loop cancels
    // m_grace and this handler returns on the error without acting.
    m_grace.expires_after(stop_grace);
    m_grace.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      for (auto& [id, session] : self->m_sessions) session->abort();
    });
  }

 private:
  void start_session(tcp::socket socket) {
    auto session = std::make_shared<Session>(std::move(socket), m_router, m_lanes);
    // Ids only increase, so each completion handler erases its own entry and never one that was
    // added later.
    const std::uint64_t id = m_next_id++;
    m_sessions.emplace(id, session);
    // The handler holds the server alive. It logs any exception, removes the session and wakes
    // anything waiting in wait_for_change.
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
    // For example, with a cap of 2 and two sessions of which one is idle, that one is stopped and
    // the loop waits for it to end. If none are idle, it rechecks after deadline_sweep_period,
    // since a session may have gone idle without ending.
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
      // A null idle_since marks a busy session, and such a session is never chosen.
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
    // expires_after cancels any wait already pending; a cancel from elsewhere ends this wait
    // early, and the tuple absorbs operation_aborted.
    m_changed.expires_after(at_most);
    co_await m_changed.async_wait(use_tuple);
  }

  // The function is static and takes a shared_ptr so that the server outlives the loop.
  static asio::awaitable<void> sweep_deadlines(std::shared_ptr<Server> self) {
    for (;;) {
      self->m_sweep.expires_after(deadline_sweep_period);
      auto [ec] = co_await self->m_sweep.async_wait(use_tuple);
      // The only error here is the cancel issued at the end of accept_loop.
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

// A limit of 10 with a margin above 5 subtracts 10/2 and gives at most 5. A limit of 0 gives 0,
// and no case can go below zero.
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
  // reuse_address is set only where the platform constant asks for it, and before bind, where it
  // takes effect.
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
  // A separate coroutine waits for the stop signal and then calls stop(), while accept_loop keeps
  // running.
  asio::co_spawn(
      server->executor(),
      [server, stop = std::move(stop_signal)]() mutable -> asio::awaitable<void> {
        co_await std::move(stop);
        server->stop();
      },
      common::log::LogIfThrew{"embervale_mumble_bridge", "shutdown signal"});
  // serve returns only after stop() has run and every session has ended.
  co_await asio::co_spawn(server->executor(), server->accept_loop(), asio::use_awaitable);
}

}  // namespace embervale_mumble_bridge::http_server
