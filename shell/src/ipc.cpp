// The one-shot Reply.
#include "shell/ipc.h"

namespace shell {

// The state lives on the heap so a moved Reply carries its answered flag and sink along, and a
// moved-from Reply holds none and does nothing.
Reply::Reply(Sink sink) : m_state(std::make_unique<State>()) {
  m_state->sink = std::move(sink);
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // Before taking over another call's state, a still-open call here is rejected, so the caller
    // behind the old sink is not left waiting.
    if (m_state && !m_state->answered.load()) answer(Rejected{"internal error: command ended without reply"});
    m_state = std::move(other.m_state);
  }
  return *this;
}

Reply::~Reply() {
  if (m_state && !m_state->answered.load()) answer(Rejected{"internal error: command ended without reply"});
}

void Reply::resolve(std::string json) {
  answer(Resolved{std::move(json)});
}

void Reply::reject(std::string text) {
  answer(Rejected{std::move(text)});
}

bool Reply::is_answered() const {
  return !m_state || m_state->answered.load();
}

void Reply::answer(Outcome outcome) {
  // exchange sets the flag and reads its old value in one step, so only the first answer reaches
  // the sink; later ones are dropped.
  if (!m_state || m_state->answered.exchange(true)) return;
  if (m_state->sink) m_state->sink(std::move(outcome));
}

}  // namespace shell
