// The pool of command bodies: growth, reuse and retirement of its threads, and a task that ends it.
#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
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
    pool.post([&] {
      all_started.count_down();
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  std::atomic<int> quick = 0;
  pool.post([&, moved = std::make_unique<int>(1)] {
    quick += *moved;
    all_started.count_down();
  });
  ASSERT_TRUE(eventually([&] { return all_started.try_wait(); })) << "a task queued behind the waiting ones";
  EXPECT_EQ(quick, 1);
  release = true;

  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads stay";
  // A pool whose threads have all ended still runs what comes next.
  pool.post([&] { ++quick; });
  EXPECT_TRUE(eventually([&] { return quick == 2; }));
  pool.join();
  pool.post([&] { ++quick; });  // ignored after join
  EXPECT_EQ(quick, 2);
}

// A body that holds the application can release its last owner, and with it the pool, from one of
// the pool's own threads: the pool waits for its other threads and this one ends by itself.
TEST(TaskPool, ATaskMayReleaseThePoolsLastOwner) {
  auto pool = std::make_shared<shell::TaskPool>();
  std::promise<void> dropped;
  std::promise<void> finished;
  std::atomic<int> others = 0;
  pool->post([&others] { ++others; });
  pool->post([owner = pool, dropped = dropped.get_future(), &finished]() mutable {
    dropped.wait();
    owner.reset();  // the last owner: the pool ends here, on its own thread
    finished.set_value();
  });
  pool.reset();
  dropped.set_value();
  finished.get_future().wait();
  EXPECT_EQ(others, 1);
}
