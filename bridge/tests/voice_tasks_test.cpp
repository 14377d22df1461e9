// The connection's tasks around a failed write: the writer ends with one warning and tells the
// connection, and the ping and microphone tasks, whose sends then fail, end with it.
#include "bounded_queue.h"
#include "mumble_client/tasks.h"

#include "common/testing/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace embervale_mumble_bridge::mumble_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ConnectionTasks, AFailedWriteEndsTheWriterWithOneWarningAndTheProducersWithIt) {
  common::testing::ModuleLogCapture log("embervale_mumble_bridge::mumble_client");
  asio::io_context io(2);
  const auto strand = asio::make_strand(io);
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Never connected: every write fails at once.
  auto stream = std::make_shared<TlsStream>(strand, tls);
  auto stats = std::make_shared<BridgeStats>();
  auto control = bounded_queue::make_queue<ControlMessage>(control_queue_capacity);
  auto frames = bounded_queue::make_queue<EncodedFrame>(frame_queue_capacity);

  std::promise<void> writer_ended;
  std::promise<void> mic_ended;
  std::promise<void> ping_ended;
  const auto ended = [](std::promise<void>& p) { return [&p](std::exception_ptr) { p.set_value(); }; };
  std::vector<Error> failures;
  asio::co_spawn(strand,
                 writer_task(stream, std::move(control.receiver), default_write_timeout,
                             [&](const Error& e) { failures.push_back(e); }),
                 ended(writer_ended));
  asio::co_spawn(strand,
                 mic_send_task(std::move(frames.receiver), std::make_shared<std::atomic<std::uint64_t>>(0),
                               std::make_shared<Locked<std::optional<ListenerPose>>>(),
                               std::make_shared<Locked<float>>(2100.0f), control.sender, stats),
                 ended(mic_ended));
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(strand, ping_task(stats, control.sender), ended(ping_ended));
  { auto dropped = std::move(control.sender); }
  std::thread second([&] { io.run(); });
  std::thread first([&] { io.run(); });

  ASSERT_TRUE(frames.sender.try_send(EncodedFrame{1, 2, 3}));
  ASSERT_EQ(writer_ended.get_future().wait_for(5s), std::future_status::ready);
  // The first frame was accepted before the write failed; the next one finds the queue gone.
  ASSERT_TRUE(frames.sender.try_send(EncodedFrame{4, 5, 6}));
  EXPECT_EQ(mic_ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stats->voice_packets_sent.load(), 1u);
  // The ping task ends at its first tick, five seconds after its start.
  EXPECT_EQ(ping_ended.get_future().wait_for(ping_period + 5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, ping_period - 100ms);

  EXPECT_EQ(log.count_starting("warning [mumble-client] writer task: "), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  // The connection hears of it once, with the write's error.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(log.count_starting("warning [mumble-client] writer task: " + failures[0].message()), 1u);
  first.join();
  second.join();
}

}  // namespace
}  // namespace embervale_mumble_bridge::mumble_client
