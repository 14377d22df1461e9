// The pool of command bodies: growth, reuse and retirement of its threads, and a task that ends it.
#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

}  // namespace

// Tasks that only wait never hold back the next one; idle threads are reused, then end.
TEST(TaskPool, EveryTaskStartsAtOnceAndIdleThreadsEnd) {
  shell::TaskPool pool(100ms);
  constexpr int waiting = 20;
  std::latch all_started(waiting + 1);
  std::atomic<bool> release = false;
  for (int i = 0; i < waiting; ++i) {
    ASSERT_TRUE(pool.post([&] {
      all_started.count_down();
      while (!release) std::this_thread::sleep_for(1ms);
    }));
  }
  std::atomic<int> quick = 0;
  ASSERT_TRUE(pool.post([&, moved = std::make_unique<int>(1)] {
    quick += *moved;
    all_started.count_down();
  }));
  ASSERT_TRUE(eventually([&] { return all_started.try_wait(); })) << "a task queued behind the waiting ones";
  EXPECT_EQ(quick, 1);
  release = true;

  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads stay";
  // A pool whose threads have all ended still runs what comes next.
  ASSERT_TRUE(pool.post([&] { ++quick; }));
  EXPECT_TRUE(eventually([&] { return quick == 2; }));
  pool.join();
  auto late = pool.post([&] { ++quick; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the task pool has stopped");
  EXPECT_EQ(quick, 2);
}

// A body that holds the application can release its last owner, and with it the pool, from one of
// the pool's own threads: the pool waits for its other threads and this one ends by itself.
TEST(TaskPool, ATaskMayReleaseThePoolsLastOwner) {
  auto pool = std::make_shared<shell::TaskPool>();
  std::promise<void> dropped;
  std::promise<void> finished;
  std::atomic<int> others = 0;
  ASSERT_TRUE(pool->post([&others] { ++others; }));
  ASSERT_TRUE(pool->post([owner = pool, dropped = dropped.get_future(), &finished]() mutable {
    dropped.wait();
    owner.reset();  // the last owner: the pool ends here, on its own thread
    finished.set_value();
  }));
  pool.reset();
  dropped.set_value();
  finished.get_future().wait();
  EXPECT_EQ(others, 1);
}

// A thread the system cannot start is the post's error: the task never runs and is gone when post
// returns, and the pool goes on with the threads it has.
TEST(TaskPool, AThreadThatCannotStartIsThePostsError) {
  std::atomic<int> startable = 1;
  shell::TaskPool pool(30s, [&startable](std::function<void()> work) {
    if (startable-- <= 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  });
  std::promise<void> release;
  std::latch started(1);
  ASSERT_TRUE(pool.post([&started, released = release.get_future()] {
    started.count_down();
    released.wait();
  }));
  started.wait();

  std::atomic<bool> ran = false;
  auto held = std::make_shared<int>(0);
  auto refused = pool.post([&ran, held] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(held.use_count(), 1) << "the refused task is still held";

  // Once the one thread is idle, it runs what comes next.
  release.set_value();
  std::atomic<int> later = 0;
  EXPECT_TRUE(eventually([&] { return pool.post([&later] { ++later; }).has_value(); }));
  EXPECT_TRUE(eventually([&] { return later == 1; }));
  pool.join();
  EXPECT_FALSE(ran);
}
