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
// idle for `idle_limit` ends. Thread-safe. A task may release the pool's last owner: the pool's
// state lives until its last thread has left, and the thread that destroys the pool is detached.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30))
      : m_state(std::make_shared<State>(idle_limit)) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool() { join(); }

  // Runs `task` (move-only callables too). After join() nothing more runs.
  template <class F>
  void post(F&& task) {
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
    enqueue([shared] { (*shared)(); });
  }

  // Waits for every task posted so far, then ends the threads; called from one of them, it waits
  // for the others.
  void join();

  // Threads alive now, busy or idle.
  [[nodiscard]] std::size_t threads() const;

 private:
  struct State {
    explicit State(std::chrono::milliseconds limit) : idle_limit(limit) {}
    const std::chrono::milliseconds idle_limit;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::unordered_map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> ended;  // threads that left work(), still to be joined
    std::size_t idle = 0;
    bool stopping = false;
  };

  void enqueue(std::function<void()> task);
  static void work(State& s);
  static void reap_locked(State& s, std::vector<std::thread>& out);

  std::shared_ptr<State> m_state;
};

}  // namespace shell
