// A bounded first-in, first-out queue between tasks and threads, with counted ends: the receiver
// sees the end once every sender is gone and nothing is left, and every send fails once the
// receiver is gone or a sender closed the queue. Senders either wait for room (`send`) or give up
// at once (`try_send`, safe on any thread, never waits; it allocates nothing when the items move
// without allocating: they live in slots made with the queue, and a receiver waiting on an
// io_context is woken through storage of its own). Waits are not cancelled with their task (the
// run time's channels mishandle a cancelled wait): close the queue to end them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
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
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace embervale_mumble_bridge::bounded_queue {

namespace detail {

// Room for the one handler that wakes a waiter. A waiter is woken at most once, so one block
// serves; anything that does not fit (or a second use while the first is live) goes to the heap.
class WakeArena {
 public:
  void* allocate(std::size_t bytes) {
    if (bytes <= sizeof(m_storage) && !m_in_use.exchange(true)) return m_storage;
    return ::operator new(bytes);
  }
  void deallocate(void* p) noexcept {
    if (p == m_storage) {
      m_in_use = false;
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char m_storage[256];
  std::atomic<bool> m_in_use = false;
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(WakeArena& arena) noexcept : m_arena(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : m_arena(other.arena()) {}
  T* allocate(std::size_t n) { return static_cast<T*>(m_arena->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { m_arena->deallocate(p); }
  [[nodiscard]] WakeArena* arena() const noexcept { return m_arena; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return m_arena == other.arena();
  }

 private:
  WakeArena* m_arena;
};

// The io_context under a task's executor, seen through the strands around it: posting to it
// directly, with the handler's own allocator, is the one hand-over of the run time that
// allocates nothing on a foreign thread.
inline std::optional<boost::asio::io_context::executor_type> io_executor_of(
    const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return *io;
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
    return io_executor_of(s->get_inner_executor());
  }
  return std::nullopt;
}

// Items in a ring of slots made with the queue, so that adding one allocates nothing.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : m_slots(capacity) {}
  [[nodiscard]] bool empty() const { return m_count == 0; }
  [[nodiscard]] bool full() const { return m_count == m_slots.size(); }
  void push(T& item) {
    m_slots[(m_head + m_count) % m_slots.size()].emplace(std::move(item));
    ++m_count;
  }
  [[nodiscard]] T pop() {
    auto& slot = m_slots[m_head];
    T item = std::move(*slot);
    slot.reset();
    m_head = (m_head + 1) % m_slots.size();
    --m_count;
    return item;
  }
  void clear() {
    while (!empty()) (void)pop();
  }

 private:
  std::vector<std::optional<T>> m_slots;
  std::size_t m_head = 0;
  std::size_t m_count = 0;
};

template <class T>
class Core {
 public:
  // One suspended receive or send. The task that waits owns it; the queue only refers to it, so
  // a task destroyed while waiting (the run time shutting down) leaves nothing behind. Its timer
  // never expires: the waker cancels it on the waiter's own strand, where the wait also begins,
  // so a wake-up that comes first is seen through `done` and none is lost.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : io(io_executor_of(executor)),
          strand(boost::asio::make_strand(executor)),
          timer(strand, boost::asio::steady_timer::time_point::max()) {}
    // None when the task runs elsewhere than on an io_context: its wake-up may then allocate.
    std::optional<boost::asio::io_context::executor_type> io;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::steady_timer timer;
    // Set by the side that wakes the waiter, under the queue's lock, after the fields below.
    std::atomic<bool> done = false;
    // Receive: the item handed over (none at the end). Send: the item waiting for room.
    std::optional<T> item;
    // Send: the item went into the queue.
    bool accepted = false;
    // Holds the handler that wakes it from another thread.
    WakeArena arena;
  };

  explicit Core(std::size_t capacity) : m_items(capacity) { assert(capacity > 0); }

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
    std::shared_ptr<Waiter> receiver;
    {
      std::lock_guard lock(m_mutex);
      m_open = false;
      m_items.clear();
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
      if (!m_open || m_items.full()) return false;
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
        if (!m_items.full()) {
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
          item = m_items.pop();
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
      m_items.push(item);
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
      m_items.push(*sender->item);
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

  // From any thread, allocating nothing there: the first hop goes to the io_context with the
  // waiter's own storage, the second, on a thread of the run time, to the waiter's strand. A
  // strand that is free runs the cancel at once on the thread at hand: one thread woken less.
  static void wake(const std::shared_ptr<Waiter>& w) {
    if (!w) return;
    const auto cancel = [w] { w->timer.cancel(); };
    if (!w->io) {
      boost::asio::dispatch(w->strand, cancel);
      return;
    }
    boost::asio::post(*w->io, boost::asio::bind_allocator(ArenaAllocator<void>(w->arena), [w, cancel] {
      boost::asio::dispatch(w->strand, cancel);
    }));
  }

  // Until woken. The task's own cancellation does not reach the wait: closing the queue ends it.
  static boost::asio::awaitable<void> wait(Waiter& w) {
    co_await boost::asio::dispatch(w.strand, boost::asio::use_awaitable);
    if (w.done) co_return;
    co_await w.timer.async_wait(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  }

  std::mutex m_mutex;
  Ring<T> m_items;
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
