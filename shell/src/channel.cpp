// Ordered batching of replies and events.
#include "shell/channel.h"

#include "shell/app.h"

#include <nlohmann/json.hpp>

namespace shell {
namespace {

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The visitor that writes one reply message; its value is already compact JSON.
struct ReplyText {
  std::uint64_t id;
  std::string operator()(const Resolved& r) const {
    return R"({"kind":"reply","id":)" + std::to_string(id) + R"(,"ok":true,"value":)" + r.json + "}";
  }
  std::string operator()(const Rejected& r) const {
    return R"({"kind":"reply","id":)" + std::to_string(id) + R"(,"ok":false,"error":)" + json_string(r.text) +
           "}";
  }
};

}  // namespace

void Channel::post_reply(std::uint64_t call_id, const Outcome& outcome) {
  post(std::visit(ReplyText{call_id}, outcome));
}

void Channel::post_event(std::string_view event, std::string_view payload_json) {
  post(R"({"kind":"event","event":)" + json_string(event) + R"(,"payload":)" + std::string(payload_json) +
       "}");
}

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
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ',';
    out += batch[i];
  }
  out += ']';
  return out;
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
