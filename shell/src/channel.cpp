// Ordered batching of replies and events.
#include "shell/channel.h"

#include "shell/app.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace shell {
namespace {

// Invalid UTF-8 is replaced rather than thrown on, so a malformed error text or event name still
// yields a well-formed message.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The visitor that writes one reply message; its value is already compact JSON.
struct ReplyText {
  std::uint64_t id;
  std::string operator()(const Resolved& r) const {
    // The value is spliced in unquoted, so Resolved::json must already be a complete JSON value.
    // For example "null" gives {"kind":"reply","id":7,"ok":true,"value":null}.
    return R"({"kind":"reply","id":)" + std::to_string(id) + R"(,"ok":true,"value":)" + r.json + "}";
  }
  std::string operator()(const Rejected& r) const {
    return R"({"kind":"reply","id":)" + std::to_string(id) + R"(,"ok":false,"error":)" + json_string(r.text) +
           "}";
  }
};

// Joins already serialized messages without parsing them again. Two messages give "[m1,m2]".
std::string json_array(const std::vector<std::string>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += messages[i];
  }
  out += ']';
  return out;
}

}  // namespace

void Channel::post_reply(std::uint64_t call_id, const Outcome& outcome) {
  post(std::visit(ReplyText{call_id}, outcome));
}

void Channel::post_event(std::string_view event, std::string_view payload_json) {
  post(R"({"kind":"event","event":)" + json_string(event) + R"(,"payload":)" + std::string(payload_json) +
       "}");
}

// The wake callback fires only when the queue goes from empty to non-empty, and it runs after the
// lock is released. A burst of posts therefore wakes the consumer once, and the callback may drain
// without blocking on the mutex. Once the channel is closed, posts are dropped.
void Channel::post(std::string message) {
  bool was_empty = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    was_empty = m_queue.empty();
    m_queue.push_back(std::move(message));
  }
  if (was_empty && m_wake) m_wake();
}

std::string Channel::drain() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_queue);
  }
  if (batch.empty()) return {};
  return json_array(batch);
}

// Unlike drain, the messages stay queued. The caller passes Batch's count to consume after
// delivery, so messages posted in between stay for the next batch.
std::optional<Channel::Batch> Channel::peek() {
  std::lock_guard lock(m_mutex);
  if (m_queue.empty()) return std::nullopt;
  return Batch{json_array(m_queue), m_queue.size()};
}

void Channel::consume(std::size_t count) {
  std::lock_guard lock(m_mutex);
  // The count is clamped to the queue size, so a stale count after close cleared the queue erases
  // nothing beyond its end.
  m_queue.erase(m_queue.begin(),
                m_queue.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_queue.size())));
}

void Channel::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  m_queue.clear();
}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (m_core->channel) m_core->channel->post_event(event, payload_json);
}

}  // namespace shell
