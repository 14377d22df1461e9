// One voice connection, from resolving the server to the end of its read loop: TCP, TLS with
// the certificate pin, Version and Authenticate, the audio paths, the connection's queues and
// tasks, and the read loop.
#pragma once

#include "error.h"
#include "mumble_client/audio_paths.h"
#include "mumble_client/tls.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace embervale_mumble_bridge::mumble_client {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
// Turns the host name into the addresses to try, in order; runs on the connection's executor.
using NameLookup =
    std::function<boost::asio::awaitable<Result<Endpoints>>(std::string host, std::uint16_t port)>;

// The system's resolver, on the run time's blocking pool.
[[nodiscard]] boost::asio::awaitable<Result<Endpoints>> system_lookup(std::string host, std::uint16_t port);

struct SessionConfig {
  std::string host;
  std::uint16_t port;
  std::string username;  // not empty
  tls::Sha256 pin;
  // Not asked for a host that is an IP address.
  NameLookup lookup = system_lookup;
};

inline constexpr std::size_t control_queue_capacity = 128;
// Resolving, connecting and the TLS handshake together.
inline constexpr auto connect_timeout = std::chrono::seconds(10);
// A set-up connection with nothing read for this long has lost its server: the server answers
// each of the pings that leave every 5 seconds.
inline constexpr auto read_idle_timeout = std::chrono::seconds(30);

// Runs one connection to its end: success when the server closed the session in order, else the
// error whose message names the failed step. Must run on a strand: the connection's tasks share
// it. `audio` must outlive the call.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_session(SessionConfig config, VoiceShares shares,
                                                               AudioPaths& audio);

}  // namespace embervale_mumble_bridge::mumble_client
