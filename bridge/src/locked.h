// A value behind a plain lock. The lock is held only while the value is copied in or out or
// edited in place, never across a wait or I/O: audio threads take some of these locks too.
#pragma once

#include <mutex>
#include <utility>

namespace embervale_mumble_bridge {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : m_value(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  [[nodiscard]] T load() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }
  void store(T value) {
    std::lock_guard lock(m_mutex);
    m_value = std::move(value);
  }
  // Stores `value` and returns the one it replaced, so that the caller releases that one after
  // the lock (releasing a stream waits for its callback).
  [[nodiscard]] T exchange(T value) {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_value, std::move(value));
  }
  // Runs `f` on the value while holding the lock; `f` must not block.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(m_mutex);
    return std::forward<F>(f)(m_value);
  }

 private:
  mutable std::mutex m_mutex;
  T m_value;
};

}  // namespace embervale_mumble_bridge
