// One voice connection, from resolving the server to the end of its read loop: TCP, TLS with
// the certificate pin, Version and Authenticate, the audio paths, the connection's queues and
// tasks, and the read loop.
#pragma once

#include "error.h"
#include "mumble_client/audio_paths.h"
#include "mumble_client/name_lookup.h"
#include "mumble_client/tls.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace embervale_mumble_bridge::mumble_client {

// Resolving, connecting and the TLS handshake together.
inline constexpr auto default_connect_timeout = std::chrono::seconds(10);
// One control message leaving for the server.
inline constexpr auto default_write_timeout = std::chrono::seconds(10);

struct SessionConfig {
  std::string host;
  std::uint16_t port;
  std::string username;  // not empty
  tls::Sha256 pin;
  // Not asked for a host that is an IP address.
  NameLookup lookup = system_lookup;
  std::chrono::seconds connect_timeout = default_connect_timeout;
  // Past it the connection ends, as after a failed write.
  std::chrono::seconds write_timeout = default_write_timeout;
};

inline constexpr std::size_t control_queue_capacity = 128;
// A set-up connection with nothing read for this long has lost its server: the server answers
// each of the pings that leave every 5 seconds.
inline constexpr auto read_idle_timeout = std::chrono::seconds(30);

// Runs one connection to its end: success when the server closed the session in order, else the
// error whose message names the failed step. Must run on a strand: the connection's tasks share
// it. `audio` and `lookups` (for the config's host and port) must outlive the call.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_session(SessionConfig config, VoiceShares shares,
                                                               AudioPaths& audio, LookupLane& lookups);

}  // namespace embervale_mumble_bridge::mumble_client
