// A bounded first-in, first-out queue between tasks and threads, with counted ends: the receiver
// sees the end once every sender is gone and nothing is left, and every send fails once the
// receiver is gone. Senders either wait for room (`send`) or give up at once (`try_send`, safe on
// any thread, never waits).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace embervale_mumble_bridge::bounded_queue {

namespace detail {

template <class T>
class Core {
 public:
  // One suspended receive or send. The task that waits owns it; the queue only refers to it, so
  // a task destroyed while waiting (the run time shutting down) leaves nothing behind.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    // Written by the side that wakes the waiter, under the queue's lock.
    bool done = false;
    // Receive: the item handed over (none at the end). Send: the item waiting for room.
    std::optional<T> item;
    // Send: the item went into the queue.
    bool accepted = false;
  };

  explicit Core(std::size_t capacity) : m_capacity(capacity) { assert(capacity > 0); }

  void add_sender() {
    std::lock_guard lock(m_mutex);
    ++m_senders;
  }

  void drop_sender() {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(m_mutex);
      if (--m_senders > 0) return;
      // A waiting receiver implies an empty queue: this is its end.
      woken = m_receiver_waiting.lock();
      m_receiver_waiting.reset();
      if (woken) woken->done = true;
    }
    wake(woken);
  }

  void drop_receiver() {
    std::deque<std::weak_ptr<Waiter>> senders;
    std::deque<T> dropped;
    {
      std::lock_guard lock(m_mutex);
      m_receiver_alive = false;
      dropped.swap(m_items);
      senders.swap(m_senders_waiting);
      for (auto& s : senders) {
        if (auto w = s.lock()) w->done = true;
      }
    }
    for (auto& s : senders) wake(s.lock());
  }

  bool try_send(T& item) {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(m_mutex);
      if (!m_receiver_alive || m_items.size() >= m_capacity) return false;
      woken = hand_to_receiver(item);
    }
    wake(woken);
    return true;
  }

  boost::asio::awaitable<bool> send(T item) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> self;
    {
      std::shared_ptr<Waiter> woken;
      {
        std::lock_guard lock(m_mutex);
        if (!m_receiver_alive) co_return false;
        if (m_items.size() < m_capacity) {
          woken = hand_to_receiver(item);
        } else {
          self = std::make_shared<Waiter>(executor);
          self->item = std::move(item);
          m_senders_waiting.push_back(self);
        }
      }
      if (!self) {
        wake(woken);
        co_return true;
      }
    }
    co_await self->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(m_mutex);
    if (!self->done) forget(self);  // cancelled while waiting
    co_return self->accepted;
  }

  boost::asio::awaitable<std::optional<T>> receive() {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> self;
    {
      std::shared_ptr<Waiter> woken;
      std::optional<T> item;
      {
        std::lock_guard lock(m_mutex);
        if (!m_items.empty()) {
          item = std::move(m_items.front());
          m_items.pop_front();
          woken = admit_waiting_sender();
        } else if (m_senders == 0) {
          co_return std::nullopt;
        } else {
          self = std::make_shared<Waiter>(executor);
          m_receiver_waiting = self;
        }
      }
      if (!self) {
        wake(woken);
        co_return item;
      }
    }
    co_await self->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(m_mutex);
    if (!self->done) m_receiver_waiting.reset();  // cancelled while waiting
    co_return std::move(self->item);
  }

 private:
  // Under the lock, with room in the queue: straight to a waiting receiver, else queued.
  std::shared_ptr<Waiter> hand_to_receiver(T& item) {
    auto receiver = m_receiver_waiting.lock();
    m_receiver_waiting.reset();
    if (!receiver) {
      m_items.push_back(std::move(item));
      return nullptr;
    }
    receiver->item = std::move(item);
    receiver->done = true;
    return receiver;
  }

  // Under the lock, after an item left: the oldest waiting sender's item takes its place.
  std::shared_ptr<Waiter> admit_waiting_sender() {
    while (!m_senders_waiting.empty()) {
      auto sender = m_senders_waiting.front().lock();
      m_senders_waiting.pop_front();
      if (!sender) continue;
      m_items.push_back(std::move(*sender->item));
      sender->item.reset();
      sender->accepted = true;
      sender->done = true;
      return sender;
    }
    return nullptr;
  }

  void forget(const std::shared_ptr<Waiter>& sender) {
    std::erase_if(m_senders_waiting, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == sender; });
  }

  // Outside the lock: the woken task may resume on this thread at once.
  static void wake(const std::shared_ptr<Waiter>& w) {
    if (w) w->wake.try_send(boost::system::error_code{});
  }

  std::mutex m_mutex;
  std::deque<T> m_items;
  const std::size_t m_capacity;
  std::size_t m_senders = 0;
  bool m_receiver_alive = true;
  std::weak_ptr<Waiter> m_receiver_waiting;
  std::deque<std::weak_ptr<Waiter>> m_senders_waiting;
};

}  // namespace detail

// A sending end. Copies count as further senders; the queue ends when the last one goes.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : m_core(std::move(core)) { m_core->add_sender(); }
  Sender(const Sender& other) : Sender(other.m_core) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(m_core, other.m_core);
    return *this;
  }
  ~Sender() {
    if (m_core) m_core->drop_sender();
  }

  // Queues `item` unless the queue is full or the receiver is gone; never waits.
  [[nodiscard]] bool try_send(T item) { return m_core->try_send(item); }
  // Waits for room; false (the item dropped) when the receiver is gone or the wait is cancelled.
  [[nodiscard]] boost::asio::awaitable<bool> send(T item) {
    const auto core = m_core;
    co_return co_await core->send(std::move(item));
  }

 private:
  std::shared_ptr<detail::Core<T>> m_core;
};

// The one receiving end. Dropping it drops what is queued and fails every send.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : m_core(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (m_core) m_core->drop_receiver();
  }

  // The next item, waiting for one; none at the end of the queue or when the wait is cancelled.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive() {
    const auto core = m_core;
    co_return co_await core->receive();
  }

 private:
  std::shared_ptr<detail::Core<T>> m_core;
};

template <class T>
struct Ends {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A new queue holding at most `capacity` items (at least 1).
template <class T>
[[nodiscard]] Ends<T> make_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return Ends<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace embervale_mumble_bridge::bounded_queue
