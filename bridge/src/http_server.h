// The loopback HTTP/1 service: binds the listener, accepts with a cap on open connections (at
// the cap the connection idle longest makes room) and a short back-off after a failed accept,
// serves each connection with deadlines and size limits, and on stop gives requests in progress
// a short grace before it closes every connection and returns.
#pragma once

#include "error.h"
#include "router.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace embervale_mumble_bridge::http_server {

using tcp = boost::asio::ip::tcp;

// Well past what a browser holds open, so that pages and local programs cannot take every slot.
inline constexpr std::size_t max_connections = 1024;
// Open descriptors kept for the bridge's own files and sockets beside its connections.
inline constexpr std::size_t descriptor_margin = 64;
inline constexpr std::uint32_t header_limit = 16 * 1024;
// An open connection may wait this long for its next request...
inline constexpr auto idle_timeout = std::chrono::seconds(30);
// ...but a new one must send its first byte within this, and from its first byte the whole head
// must arrive within it, so that a silent or trickling client cannot hold a slot for long...
inline constexpr auto head_timeout = std::chrono::seconds(5);
// ...and each read of a body and each write has this long.
inline constexpr auto io_timeout = std::chrono::seconds(30);
// Failed accepts (out of descriptors) are retried after this pause instead of at once.
inline constexpr auto accept_backoff = std::chrono::milliseconds(50);
// How often the deadlines are looked at: a phase ends at most this much after its deadline.
inline constexpr auto deadline_sweep_period = std::chrono::milliseconds(250);
// Bodies up to this size are answered on the HTTP thread, larger ones on the worker pool.
inline constexpr std::size_t inline_body_limit = 64 * 1024;
// On stop, requests in progress have this long to be answered; then every connection closes.
inline constexpr auto stop_grace = std::chrono::seconds(2);

// The connections served at once by a process that may hold `descriptor_limit` open
// descriptors: max_connections, or fewer where the limit leaves no room for them and the margin.
[[nodiscard]] std::size_t connection_cap(std::size_t descriptor_limit);

// Binds 127.0.0.1:`port` with a backlog of 128, exclusively: on Linux with SO_REUSEADDR (which
// still refuses a second listener), never SO_REUSEPORT. Fails with the system's message and
// " (os error N)".
[[nodiscard]] Result<tcp::acceptor> bind_loopback(const boost::asio::any_io_executor& executor,
                                                  std::uint16_t port);

// Serves at most `connections` connections at once until `stop_signal` completes, then stops
// accepting, closes idle connections, lets requests in progress be answered within stop_grace,
// closes the rest and returns once every connection has closed. Every connection runs on the
// acceptor's executor, which must have one thread: the sessions share their state without
// locks. Large bodies and the routes that block on the audio devices are answered on `work`,
// then the session goes on at home. The device routes take turns, at most
// `device_requests_waiting` (device_lane.h) behind the one that runs; the rest, and those still
// waiting at the stop, get 503 at once. The context of `work` must outlive the acceptor's: the
// server holds its executor until its last frame on the acceptor's context goes.
boost::asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const router::Router> router,
                                   boost::asio::awaitable<void> stop_signal,
                                   boost::asio::any_io_executor work,
                                   std::size_t connections = max_connections);

}  // namespace embervale_mumble_bridge::http_server
