// The pool that runs command bodies: every task starts at once on a thread of its own, so a body
// that waits (on the network, a lock or a child process) never delays another.
#pragma once

#include "shell/error.h"
#include "shell/ipc.h"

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
  // Starts a thread running `work`, or throws std::system_error as std::thread does when the
  // system has none to give; a test may pass one that fails.
  using StartThread = std::function<std::thread(std::function<void()> work)>;

  explicit TaskPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30),
                    StartThread start = start_thread)
      : m_state(std::make_shared<State>(idle_limit, std::move(start))) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool() { join(); }

  // Runs `task` (move-only callables too) on an idle thread or a new one. Fails when the task
  // cannot run: no thread could be started for it ("cannot start a thread: <the system's text>")
  // or join() has run. The task is then destroyed unrun before post returns, on the calling
  // thread, and the pool goes on with the threads it has.
  template <class F>
  [[nodiscard]] Result<void> post(F&& task) {
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
    return enqueue([shared] { (*shared)(); });
  }

  // post() of `body(reply)` for a call's body. When the pool cannot run it, `reply` is rejected
  // with the pool's error (the reply is held apart from the task, which post destroys unrun).
  // Whether the body was posted.
  template <class F>
  bool post_answering(Reply reply, F&& body) {
    auto held = std::make_shared<Reply>(std::move(reply));
    auto posted = post([held, body = std::forward<F>(body)]() mutable { body(*held); });
    if (!posted) held->reject(posted.error().text());
    return static_cast<bool>(posted);
  }

  // Waits for every task posted so far, then ends the threads; called from one of them, it waits
  // for the others.
  void join();

  // Threads alive now, busy or idle.
  [[nodiscard]] std::size_t threads() const;

 private:
  struct State {
    State(std::chrono::milliseconds limit, StartThread start_with)
        : idle_limit(limit), start(std::move(start_with)) {}
    const std::chrono::milliseconds idle_limit;
    const StartThread start;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::unordered_map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> ended;  // threads that left work(), still to be joined
    std::size_t idle = 0;
    bool stopping = false;
  };

  static std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }
  [[nodiscard]] Result<void> enqueue(std::function<void()> task);
  static void work(State& s);
  static void reap_locked(State& s, std::vector<std::thread>& out);

  std::shared_ptr<State> m_state;
};

}  // namespace shell
