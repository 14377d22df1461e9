// The growing pool of command bodies.
#include "shell/task_pool.h"

#include <optional>
#include <system_error>

namespace shell {

Result<void> TaskPool::enqueue(std::function<void()> task) {
  State& s = *m_state;
  std::vector<std::thread> ended;
  std::optional<Error> refused;
  {
    std::lock_guard lock(s.mutex);
    reap_locked(s, ended);
    if (s.stopping) {
      refused = Error("the task pool has stopped");
    } else if (s.queue.size() < s.idle) {
      s.queue.push_back(std::move(task));
      s.wake.notify_one();
    } else {
      // Every idle thread is promised to a task queued before: this one needs a thread of its own,
      // started before the task is queued so that a refusal leaves the queue as it was. Each
      // thread owns the state too, so a task that ends the pool does not end it under them.
      try {
        std::thread t = s.start([state = m_state] { work(*state); });
        const auto id = t.get_id();
        s.threads.emplace(id, std::move(t));
        s.queue.push_back(std::move(task));
      } catch (const std::system_error& e) {
        refused = Error(std::string("cannot start a thread: ") + e.code().message());
      }
    }
  }
  for (auto& t : ended) t.join();
  if (refused) return *refused;  // the unrun task goes after the lock is released
  return {};
}

void TaskPool::work(State& s) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.queue.empty()) {
      auto task = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread counts as idle
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle;
    const bool woken = s.wake.wait_for(lock, s.idle_limit, [&s] { return !s.queue.empty() || s.stopping; });
    --s.idle;
    if (!woken) break;
  }
  // join() joins every thread itself once it stops; before that, the next post joins this one.
  if (!s.stopping) s.ended.push_back(std::this_thread::get_id());
}

void TaskPool::reap_locked(State& s, std::vector<std::thread>& out) {
  for (const auto id : s.ended) {
    auto it = s.threads.find(id);
    out.push_back(std::move(it->second));
    s.threads.erase(it);
  }
  s.ended.clear();
}

void TaskPool::join() {
  State& s = *m_state;
  std::unordered_map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.ended.clear();
    threads = std::move(s.threads);
    s.threads.clear();
  }
  s.wake.notify_all();
  for (auto& [id, t] : threads) {
    if (id == std::this_thread::get_id()) {
      t.detach();  // the caller is a task of this pool: it ends on its own once the task returns
    } else {
      t.join();
    }
  }
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->threads.size() - m_state->ended.size();
}

}  // namespace shell
