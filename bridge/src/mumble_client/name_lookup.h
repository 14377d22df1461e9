// The voice server's name turned into addresses, each lookup on a thread of its own, one at a
// time. The system's resolver cannot be stopped once it runs, so a lookup that outlives the
// attempt that asked for it (its deadline passed, or the bridge stopped) is left to finish alone,
// and the next attempt waits on it instead of starting a second one.
#pragma once

#include "error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace embervale_mumble_bridge::mumble_client {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
// Turns the host name into the addresses to try, in order. It blocks the thread it runs on, which
// may outlive the run time and the connection: it must own whatever it uses.
using NameLookup = std::function<Result<Endpoints>(const std::string& host, std::uint16_t port)>;

// The system's resolver.
[[nodiscard]] Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port);

// The lookups of one host and port. Use on one strand; the lookups' threads share only what they
// write their answers into, so the lane and its run time may go while one runs.
class LookupLane {
 public:
  LookupLane(NameLookup lookup, std::string host, std::uint16_t port);

  // The addresses, or nothing once `deadline` has passed. Waits on the lookup that an earlier
  // call left running, else starts one; an answer that came while nobody waited is not used.
  [[nodiscard]] boost::asio::awaitable<std::optional<Result<Endpoints>>> answer(
      std::chrono::steady_clock::time_point deadline);

 private:
  struct Flight;

  NameLookup m_lookup;
  std::string m_host;
  std::uint16_t m_port;
  std::shared_ptr<Flight> m_flight;  // the lookup started last
};

}  // namespace embervale_mumble_bridge::mumble_client
