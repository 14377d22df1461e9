// Lookups on detached threads, answers handed over under a lock.
#include "mumble_client/name_lookup.h"

#include "mumble_client/io_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace embervale_mumble_bridge::mumble_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A lookup's thread touches nothing of the run time, so that it may outlive it: instead of being
// woken, the attempt that waits looks for the answer this often.
constexpr auto answer_poll_period = std::chrono::milliseconds(20);

}  // namespace

struct LookupLane::Flight {
  std::mutex mutex;
  std::optional<Result<Endpoints>> answer;

  void finish(Result<Endpoints> found) {
    std::lock_guard lock(mutex);
    answer = std::move(found);
  }
  [[nodiscard]] std::optional<Result<Endpoints>> result() {
    std::lock_guard lock(mutex);
    return answer;
  }
};

Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port) {
  // The synchronous resolve runs on this thread; the context is only its owner.
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return io_error(ec);
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

LookupLane::LookupLane(NameLookup lookup, std::string host, std::uint16_t port)
    : m_lookup(std::move(lookup)), m_host(std::move(host)), m_port(port) {}

asio::awaitable<std::optional<Result<Endpoints>>> LookupLane::answer(Clock::time_point deadline) {
  if (!m_flight || m_flight->result()) {
    auto flight = std::make_shared<Flight>();
    try {
      std::thread([flight, lookup = m_lookup, host = m_host, port = m_port] {
        flight->finish(lookup(host, port));
      }).detach();
    } catch (const std::system_error& e) {
      co_return Result<Endpoints>(Error(ErrorKind::Transport, fmt::format("name lookup: {}", e.what())));
    }
    m_flight = std::move(flight);
  }
  const auto flight = m_flight;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto found = flight->result()) co_return found;
    const auto now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    timer.expires_at(std::min(deadline, now + answer_poll_period));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

}  // namespace embervale_mumble_bridge::mumble_client
