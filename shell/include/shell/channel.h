// The one ordered path from the back end to the page: replies and events are queued in the order
// they are posted and handed to the host in batches.
#pragma once

#include "shell/ipc.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class Channel {
 public:
  // Called (from any thread) when the queue turns non-empty; the host then calls drain() or
  // peek() on its own thread. It must not call either from inside wake.
  using Wake = std::function<void()>;

  explicit Channel(Wake wake) : m_wake(std::move(wake)) {}

  void post_reply(std::uint64_t call_id, const Outcome& outcome);
  void post_event(std::string_view event, std::string_view payload_json);

  // Everything queued so far as one JSON array text, or an empty string when nothing is queued.
  [[nodiscard]] std::string drain();

  // For a host whose delivery can fail: the queued messages as one JSON array text and their
  // count, left in the queue until consume() removes them once they have been delivered.
  struct Batch {
    std::string text;
    std::size_t count = 0;
  };
  [[nodiscard]] std::optional<Batch> peek();
  // Removes the first `count` messages; a wake follows the next post that finds the queue empty.
  void consume(std::size_t count);

  // After close() posts are dropped: the page is gone.
  void close();

 private:
  void post(std::string message);

  std::mutex m_mutex;
  std::vector<std::string> m_queue;
  Wake m_wake;
  bool m_closed = false;
};

}  // namespace shell
