// The turns of the HTTP requests that wait on the audio devices: one runs at a time and a few
// wait behind it, the rest are refused at once. A sound server that hangs then holds one worker
// thread and a handful of connections, never the connection slots the game's routes need.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <variant>

namespace embervale_mumble_bridge::http_server {

// Device requests that may wait behind the one that runs.
inline constexpr std::size_t device_requests_waiting = 4;

// Used only on the HTTP thread, which owns every session: no locks.
class DeviceLane : public std::enable_shared_from_this<DeviceLane> {
 public:
  // The right to run one device request; the next waiting request goes once it is destroyed.
  class Turn {
   public:
    Turn(std::shared_ptr<DeviceLane> lane, bool waited) : m_lane(std::move(lane)), m_waited(waited) {}
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (m_lane) m_lane->pass_on();
    }

    // Whether the request waited behind others for this turn.
    [[nodiscard]] bool waited() const { return m_waited; }

   private:
    std::shared_ptr<DeviceLane> m_lane;
    bool m_waited;
  };
  enum class Refusal { Full, Stopping };

  explicit DeviceLane(boost::asio::any_io_executor http) : m_http(std::move(http)) {}

  // This request's turn once those before it have run, or at once a refusal: the lane is full,
  // or the service is stopping (also for those still waiting when it stops).
  [[nodiscard]] boost::asio::awaitable<std::variant<Turn, Refusal>> enter();

  // Refuses every waiting request and all that come later.
  void stop();

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor) {}
    boost::asio::steady_timer wake;
    bool stopping = false;
  };

  void pass_on();

  boost::asio::any_io_executor m_http;
  std::deque<std::shared_ptr<Waiter>> m_waiting;
  bool m_running = false;
  bool m_stopping = false;
};

}  // namespace embervale_mumble_bridge::http_server
