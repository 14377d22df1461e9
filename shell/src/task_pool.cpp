// The growing pool of command bodies.
#include "shell/task_pool.h"

namespace shell {

void TaskPool::enqueue(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    reap_locked(ended);
    m_queue.push_back(std::move(task));
    if (m_queue.size() > m_idle) {
      std::thread t([this] { work(); });
      const auto id = t.get_id();
      m_threads.emplace(id, std::move(t));
    } else {
      m_wake.notify_one();
    }
  }
  for (auto& t : ended) t.join();
}

void TaskPool::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (!m_queue.empty()) {
      auto task = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread counts as idle
      lock.lock();
      continue;
    }
    if (m_stopping) break;
    ++m_idle;
    const bool woken = m_wake.wait_for(lock, m_idle_limit, [this] { return !m_queue.empty() || m_stopping; });
    --m_idle;
    if (!woken) break;
  }
  // join() joins every thread itself once it stops; before that, the next post joins this one.
  if (!m_stopping) m_ended.push_back(std::this_thread::get_id());
}

void TaskPool::reap_locked(std::vector<std::thread>& out) {
  for (const auto id : m_ended) {
    auto it = m_threads.find(id);
    out.push_back(std::move(it->second));
    m_threads.erase(it);
  }
  m_ended.clear();
}

void TaskPool::join() {
  std::unordered_map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_ended.clear();
    threads = std::move(m_threads);
    m_threads.clear();
  }
  m_wake.notify_all();
  for (auto& [id, t] : threads) t.join();
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size() - m_ended.size();
}

}  // namespace shell
