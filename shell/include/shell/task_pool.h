// The pool that runs command bodies: every task starts at once on a thread of its own, so a body
// that waits (on the network, a lock or a child process) never delays another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace shell {

// Reuses an idle thread when there is one and starts another when every thread is busy; a thread
// idle for `idle_limit` ends. Thread-safe.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30))
      : m_idle_limit(idle_limit) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool() { join(); }

  // Runs `task` (move-only callables too). After join() nothing more runs.
  template <class F>
  void post(F&& task) {
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
    enqueue([shared] { (*shared)(); });
  }

  // Waits for every task posted so far, then ends the threads.
  void join();

  // Threads alive now, busy or idle.
  [[nodiscard]] std::size_t threads() const;

 private:
  void enqueue(std::function<void()> task);
  void work();
  void reap_locked(std::vector<std::thread>& out);

  const std::chrono::milliseconds m_idle_limit;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  std::unordered_map<std::thread::id, std::thread> m_threads;
  std::vector<std::thread::id> m_ended;  // threads that left work(), still to be joined
  std::size_t m_idle = 0;
  bool m_stopping = false;
};

}  // namespace shell
