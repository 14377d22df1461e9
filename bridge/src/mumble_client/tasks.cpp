// Writer, ping, microphone sender and the reconnect supervisor.
#include "mumble_client/tasks.h"

#include "mumble_client/io_error.h"
#include "mumble_client/messages.h"
#include "mumble_client/receive_path.h"
#include "mumble_client/voice_packet.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>

namespace embervale_mumble_bridge::mumble_client {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Clamps a clock reading before the epoch to 0 so the unsigned cast cannot wrap to a huge value.
std::uint64_t wall_clock_us() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

}  // namespace

asio::awaitable<void> writer_task(std::shared_ptr<TlsStream> stream,
                                  bounded_queue::Receiver<ControlMessage> queue, std::chrono::seconds timeout,
                                  std::function<void(const Error&)> failed) {
  // One timer serves every message; `expires_after` below re-arms it for each write, so each write
  // gets the full `timeout`.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    auto message = co_await queue.receive();
    // An empty receive means the queue was closed; the task ends quietly without calling `failed`.
    if (!message) co_return;
    // A server that stops reading holds the write once the socket's buffers are full: the
    // deadline then cancels it. Whichever ends first, the other is cancelled and waited for.
    deadline.expires_after(timeout);
    // `order` lists the operations by completion, 0 for the write and 1 for the timer;
    // `wait_for_one` cancels the one still pending when the first ends.
    auto [order, ec, n, deadline_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::async_write(*stream, asio::buffer(*message), asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A timeout needs the timer to finish first and unaborted; if the write finished first,
    // `order[0]` is 0 and only `ec` decides.
    const bool timed_out = order[0] == 1 && !deadline_ec;
    if (!timed_out && !ec) continue;
    // Stopped by the connection.
    if (!timed_out && ec == asio::error::operation_aborted) co_return;
    const Error error =
        timed_out ? Error(ErrorKind::Transport, fmt::format("timed out after {} s", timeout.count()))
                  : io_error(ec);
    common::log::get("embervale_mumble_bridge::mumble_client")
        ->warn("[mumble-client] writer task: {}", error.message());
    failed(error);
    co_return;
  }
}

asio::awaitable<void> ping_task(std::shared_ptr<BridgeStats> stats,
                                bounded_queue::Sender<ControlMessage> queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is at once and is taken now; each next one follows the last one's schedule,
  // not the time it was taken, so ticks missed while the queue was full come back to back.
  timer.expires_at(asio::steady_timer::clock_type::now());
  for (;;) {
    // Advancing from the previous expiry keeps the grid: started at T, ticks fall at T+5 and T+10;
    // if the send blocks until T+17, the T+15 expiry is already past and the wait returns at once.
    timer.expires_at(timer.expiry() + ping_period);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    const auto sent = stats->voice_packets_sent.load(std::memory_order_relaxed);
    // The sent-voice count is cut to 32 bits here, so it wraps past 4294967295.
    auto ping = messages::ping_frame({wall_clock_us(), static_cast<std::uint32_t>(sent)});
    if (!co_await queue.send(std::move(ping))) co_return;
  }
}

asio::awaitable<void> mic_send_task(bounded_queue::Receiver<EncodedFrame> frames,
                                    std::shared_ptr<std::atomic<std::uint64_t>> sequence,
                                    std::shared_ptr<Locked<std::optional<ListenerPose>>> listener,
                                    std::shared_ptr<Locked<float>> voice_range,
                                    bounded_queue::Sender<ControlMessage> queue,
                                    std::shared_ptr<BridgeStats> stats) {
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) co_return;
    // `fetch_add` returns the old value, so the first packet carries 0; the number is used up even
    // if the queue later refuses the packet.
    const std::uint64_t seq = sequence->fetch_add(1);
    // The trailer is built under the listener's lock; with no pose known, `trailer` stays empty
    // and the packet goes out without position.
    const auto trailer = listener->with([&](const std::optional<ListenerPose>& pose) {
      std::optional<voice_packet::TrailerValues> t;
      if (pose) t = voice_packet::TrailerValues{pose->x, pose->y, pose->z, voice_range->load()};
      return t;
    });
    auto message = messages::tunnel_frame(voice_packet::build_outgoing(seq, *frame, trailer));
    if (!co_await queue.send(std::move(message))) co_return;
    // Counted once the queue took it, not once it was written, so pings report queued packets.
    stats->voice_packets_sent.fetch_add(1, std::memory_order_relaxed);
    // The last-sent time is stored only when `wall_clock_ms` yields a value.
    if (const auto now = wall_clock_ms()) stats->last_sent_ms.store(*now, std::memory_order_relaxed);
  }
}

asio::awaitable<void> voice_supervisor(SessionConfig config, VoiceShares shares,
                                       std::shared_ptr<AudioPaths> audio) {
  const auto log = common::log::get("embervale_mumble_bridge");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Built once, before the loop, so it outlives every `run_session` call that borrows it.
  LookupLane lookups(config.lookup, config.host, config.port);
  for (;;) {
    const auto result = co_await run_session(config, shares, *audio, lookups);
    if (result) {
      log->info("[mumble-client] disconnected normally, retry in 5s");
    } else {
      log->warn("[mumble-client] error: {} \u2014 retry in 5s", result.error().message());
      // The causes underneath, for whoever looks closer.
      log->debug("[mumble-client] {}", result.error().debug());
    }
    // The result of the wait is not examined; the loop starts the next connection either way.
    timer.expires_after(retry_delay);
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace embervale_mumble_bridge::mumble_client
