// The bounded queue's ends, waiting senders and close, ordered by handshakes rather than by
// time, and a race of producers on plain threads against a receiver on a strand and a close.
#include "bounded_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace embervale_mumble_bridge::bounded_queue {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` until it finishes on one thread: a task spawned from it has run up to its first
// wait once `settle()` returns, since the thread takes handlers in order.
void run_alone(asio::awaitable<void> task) {
  asio::io_context io(1);
  bool finished = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(finished);
}

asio::awaitable<void> settle() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(BoundedQueue, EndsOnlyAfterTheLastSenderAndTheLastItem) {
  run_alone([]() -> asio::awaitable<void> {
    auto q = make_queue<int>(4);
    {
      auto second = q.sender;
      EXPECT_TRUE(co_await second.send(1));
      EXPECT_TRUE(second.try_send(2));
    }
    EXPECT_TRUE(q.sender.try_send(3));
    q.sender = make_queue<int>(1).sender;  // the last sender of the first queue goes
    std::vector<int> got;
    while (auto item = co_await q.receiver.receive()) got.push_back(*item);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }());
}

TEST(BoundedQueue, FullQueueHoldsSendersInOrderAndTheReceiverGoingFailsThem) {
  run_alone([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto q = make_queue<int>(2);
    EXPECT_TRUE(q.sender.try_send(1));
    EXPECT_TRUE(q.sender.try_send(2));
    EXPECT_FALSE(q.sender.try_send(99));
    // Two senders wait for room, the first queued before the second starts; each reports how
    // its send ended.
    auto reports = make_queue<std::pair<int, bool>>(2);
    for (int v : {3, 4}) {
      asio::co_spawn(
          executor,
          [s = q.sender, v, report = reports.sender]() mutable -> asio::awaitable<void> {
            const bool ok = co_await s.send(v);
            EXPECT_TRUE(report.try_send({v, ok}));
          },
          asio::detached);
      co_await settle();
    }
    // One taken: the first waiting sender's item moves in; the receiver going fails the other.
    EXPECT_EQ(*co_await q.receiver.receive(), 1);
    { auto gone = std::move(q.receiver); }
    // No co_await inside an initializer list: GCC 12 miscompiles it.
    std::vector<std::pair<int, bool>> r;
    r.push_back(*co_await reports.receiver.receive());
    r.push_back(*co_await reports.receiver.receive());
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, (std::vector<std::pair<int, bool>>{{3, true}, {4, false}}));
    EXPECT_FALSE(q.sender.try_send(5));
    EXPECT_FALSE(co_await q.sender.send(6));
  }());
}

TEST(BoundedQueue, ClosingEndsTheWaitingReceiverAndEverySend) {
  run_alone([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto q = make_queue<int>(2);
    auto ended = make_queue<bool>(1);
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        executor,
        [r = std::move(q.receiver), report = ended.sender, done]() mutable -> asio::awaitable<void> {
          const bool got_one = (co_await r.receive()).has_value();
          *done = true;
          EXPECT_TRUE(report.try_send(got_one));
        },
        asio::detached);
    co_await settle();
    EXPECT_FALSE(*done);
    auto other = q.sender;
    other.close();
    EXPECT_EQ(co_await ended.receiver.receive(), false);
    EXPECT_FALSE(q.sender.try_send(1));
    EXPECT_FALSE(co_await q.sender.send(2));
  }());
}

// Producers offer numbered items from plain threads and a coroutine waits for room on the run
// time, while a receiver on a strand takes them; the queue is closed while they all go on.
// What close finds queued is dropped, so each producer's arrivals are exactly the first of its
// accepted items, in order, at most a queue's worth missing in all; nothing is accepted after
// close returned, and every side comes to its end.
TEST(BoundedQueue, ProducersOnThreadsRaceAStrandReceiverAndAClose) {
  constexpr int producers = 4;
  // Arrivals before the close, and refused offers of each thread after it.
  constexpr std::size_t before_close = 20000;
  constexpr int after_close = 1000;
  constexpr std::size_t capacity = 16;
  asio::io_context io(4);
  auto q = make_queue<std::uint64_t>(capacity);
  auto closer = q.sender;
  std::atomic<std::size_t> received_count = 0;
  std::atomic<bool> closed = false;

  std::promise<std::vector<std::uint64_t>> received;
  asio::co_spawn(
      asio::make_strand(io),
      [r = std::move(q.receiver), &received_count]() mutable -> asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> got;
        while (auto item = co_await r.receive()) {
          got.push_back(*item);
          ++received_count;
        }
        co_return got;
      },
      [&](std::exception_ptr e, std::vector<std::uint64_t> got) {
        EXPECT_FALSE(e);
        received.set_value(std::move(got));
      });
  // The waiting producer, as id `producers`: it sends until a send fails.
  std::promise<std::vector<std::uint64_t>> waited;
  asio::co_spawn(
      asio::make_strand(io),
      [s = q.sender]() mutable -> asio::awaitable<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> accepted;
        for (std::uint64_t i = 0;; ++i) {
          const std::uint64_t item = (std::uint64_t{producers} << 32) | i;
          if (!co_await s.send(item)) co_return accepted;
          accepted.push_back(item);
        }
      },
      [&](std::exception_ptr e, std::vector<std::uint64_t> accepted) {
        EXPECT_FALSE(e);
        waited.set_value(std::move(accepted));
      });
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });

  std::vector<std::vector<std::uint64_t>> accepted(producers + 1);
  std::atomic<int> accepted_after_close = 0;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p, s = q.sender]() mutable {
      int offers_after_close = 0;
      for (std::uint64_t i = 0; offers_after_close < after_close; ++i) {
        const bool was_closed = closed.load();
        if (was_closed) ++offers_after_close;
        const std::uint64_t item = (std::uint64_t(p) << 32) | i;
        if (!s.try_send(item)) continue;
        accepted[p].push_back(item);
        if (was_closed) ++accepted_after_close;
      }
    });
  }
  { auto own = std::move(q.sender); }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (received_count < before_close && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  closer.close();
  closed = true;
  for (auto& t : threads) t.join();

  auto arrivals = received.get_future();
  ASSERT_EQ(arrivals.wait_for(10s), std::future_status::ready) << "the receiver never saw the end";
  auto waiting = waited.get_future();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the waiting sender never failed";
  accepted[producers] = waiting.get();
  const auto got = arrivals.get();
  for (auto& r : runners) r.join();

  EXPECT_EQ(accepted_after_close.load(), 0);
  std::vector<std::vector<std::uint64_t>> by_producer(producers + 1);
  for (const auto item : got) {
    const auto p = static_cast<std::size_t>(item >> 32);
    ASSERT_LE(p, static_cast<std::size_t>(producers));
    by_producer[p].push_back(item);
  }
  std::size_t missing = 0;
  for (int p = 0; p <= producers; ++p) {
    SCOPED_TRACE(p);
    const auto& arrived = by_producer[p];
    ASSERT_LE(arrived.size(), accepted[p].size());
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), accepted[p].begin()));
    missing += accepted[p].size() - arrived.size();
  }
  EXPECT_LE(missing, capacity);
  EXPECT_GE(got.size(), before_close);
}

}  // namespace
}  // namespace embervale_mumble_bridge::bounded_queue
