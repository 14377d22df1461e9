// The tasks around a voice connection: the writer of its control channel, the 5-second ping and
// the microphone's sender; and the supervisor that runs one connection after another.
#pragma once

#include "app_state.h"
#include "bounded_queue.h"
#include "mumble_client/audio_paths.h"
#include "mumble_client/session.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace embervale_mumble_bridge::mumble_client {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// One encoded control frame, header included.
using ControlMessage = std::vector<std::uint8_t>;

inline constexpr auto ping_period = std::chrono::seconds(5);
inline constexpr auto retry_delay = std::chrono::seconds(5);

// Writes each queued message, one flush each, until the queue ends, a write fails or does not
// finish within `timeout` (one warning, then `failed` with the error, on the task's executor), or
// the task is cancelled. Never closes the stream.
boost::asio::awaitable<void> writer_task(std::shared_ptr<TlsStream> stream,
                                         bounded_queue::Receiver<ControlMessage> queue,
                                         std::chrono::seconds timeout,
                                         std::function<void(const Error&)> failed);

// Queues a Ping every 5 seconds, the first 5 seconds after the start; ticks missed while the
// queue was full follow at once. Ends when the queue's receiver is gone or when cancelled.
boost::asio::awaitable<void> ping_task(std::shared_ptr<BridgeStats> stats,
                                       bounded_queue::Sender<ControlMessage> queue);

// Wraps each encoded frame into a voice packet with the next sequence number and, once a pose is
// known, the position trailer; counts it once the queue took it. Ends with either queue.
boost::asio::awaitable<void> mic_send_task(bounded_queue::Receiver<EncodedFrame> frames,
                                           std::shared_ptr<std::atomic<std::uint64_t>> sequence,
                                           std::shared_ptr<Locked<std::optional<ListenerPose>>> listener,
                                           std::shared_ptr<Locked<float>> voice_range,
                                           bounded_queue::Sender<ControlMessage> queue,
                                           std::shared_ptr<BridgeStats> stats);

// Runs connections without end, 5 seconds apart (counted from the line that reports the last
// one's end), with one lookup of the server's name at a time across them. Must run on a strand.
boost::asio::awaitable<void> voice_supervisor(SessionConfig config, VoiceShares shares,
                                              std::shared_ptr<AudioPaths> audio);

}  // namespace embervale_mumble_bridge::mumble_client
