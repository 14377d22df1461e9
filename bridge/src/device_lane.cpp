// Turns on the device lane: a queue of waiting sessions, each woken by its own timer.
#include "device_lane.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace embervale_mumble_bridge::http_server {

namespace asio = boost::asio;

asio::awaitable<std::variant<DeviceLane::Turn, DeviceLane::Refusal>> DeviceLane::enter() {
  if (m_stopping) co_return Refusal::Stopping;
  if (!m_running) {
    m_running = true;
    co_return Turn(shared_from_this(), false);
  }
  if (m_waiting.size() >= device_requests_waiting) co_return Refusal::Full;
  auto waiter = std::make_shared<Waiter>(m_http);
  waiter->wake.expires_at(asio::steady_timer::time_point::max());
  m_waiting.push_back(waiter);
  // Woken by pass_on() or stop(), which take the waiter off the queue.
  co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->stopping) co_return Refusal::Stopping;
  co_return Turn(shared_from_this(), true);
}

void DeviceLane::stop() {
  m_stopping = true;
  for (const auto& waiter : m_waiting) {
    waiter->stopping = true;
    waiter->wake.cancel();
  }
  m_waiting.clear();
}

void DeviceLane::pass_on() {
  if (m_waiting.empty()) {
    m_running = false;
    return;
  }
  // The lane stays taken: the turn goes to the first waiter.
  m_waiting.front()->wake.cancel();
  m_waiting.pop_front();
}

}  // namespace embervale_mumble_bridge::http_server
