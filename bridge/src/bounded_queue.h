// A bounded first-in, first-out queue between tasks and threads, with counted ends: the receiver
// sees the end once every sender is gone and nothing is left, and every send fails once the
// receiver is gone or a sender closed the queue. Senders either wait for room (`send`) or give up
// at once (`try_send`, safe on any thread, never waits). Waits are not cancelled with their task
// (the run time's channels mishandle a cancelled wait): close the queue to end them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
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
  // a task destroyed while waiting (the run time shutting down) leaves nothing behind. Its timer
  // never expires: the waker cancels it on the waiter's own strand, where the wait also begins,
  // so a wake-up that comes first is seen through `done` and none is lost.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : strand(boost::asio::make_strand(executor)),
          timer(strand, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::steady_timer timer;
    // Set by the side that wakes the waiter, under the queue's lock, after the fields below.
    std::atomic<bool> done = false;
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

  // The receiver gone, or the queue closed: what is queued is dropped, waiting senders fail and
  // a waiting receiver sees the end.
  void close() {
    std::deque<std::weak_ptr<Waiter>> senders;
    std::deque<T> dropped;
    std::shared_ptr<Waiter> receiver;
    {
      std::lock_guard lock(m_mutex);
      m_open = false;
      dropped.swap(m_items);
      senders.swap(m_senders_waiting);
      for (auto& s : senders) {
        if (auto w = s.lock()) w->done = true;
      }
      receiver = m_receiver_waiting.lock();
      m_receiver_waiting.reset();
      if (receiver) receiver->done = true;
    }
    for (auto& s : senders) wake(s.lock());
    wake(receiver);
  }

  bool try_send(T& item) {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(m_mutex);
      if (!m_open || m_items.size() >= m_capacity) return false;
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
        if (!m_open) co_return false;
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
    co_await wait(*self);
    std::lock_guard lock(m_mutex);
    if (!self->done) forget(self);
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
        if (!m_open) {
          co_return std::nullopt;
        } else if (!m_items.empty()) {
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
    co_await wait(*self);
    std::lock_guard lock(m_mutex);
    if (!self->done) m_receiver_waiting.reset();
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

  static void wake(const std::shared_ptr<Waiter>& w) {
    if (w) boost::asio::post(w->strand, [w] { w->timer.cancel(); });
  }

  // Until woken. The task's own cancellation does not reach the wait: closing the queue ends it.
  static boost::asio::awaitable<void> wait(Waiter& w) {
    co_await boost::asio::dispatch(w.strand, boost::asio::use_awaitable);
    if (w.done) co_return;
    co_await w.timer.async_wait(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  }

  std::mutex m_mutex;
  std::deque<T> m_items;
  const std::size_t m_capacity;
  std::size_t m_senders = 0;
  bool m_open = true;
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
  // Waits for room; false (the item dropped) when the receiver is gone or the queue closed.
  [[nodiscard]] boost::asio::awaitable<bool> send(T item) {
    const auto core = m_core;
    co_return co_await core->send(std::move(item));
  }
  // Ends the queue for everyone at once, as if the receiver had gone.
  void close() { m_core->close(); }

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
    if (m_core) m_core->close();
  }

  // The next item, waiting for one; none at the end of the queue.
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
