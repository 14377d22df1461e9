// Shared state over shared blocks of the test's own: a talking block and a link block name that
// no other test run uses, both removed at the end.
#pragma once

#include "app_state.h"

#include "platform/shm.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>

namespace embervale_mumble_bridge::testing {

inline std::string unique_tag() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class StateFixture {
 public:
  StateFixture()
      : m_talking_name("Local\\EmbervaleVoiceOverlay.unit-" + unique_tag()),
        m_link_name("MumbleLink.unit-" + unique_tag()) {
    platform::shm::remove(m_talking_name);
    platform::shm::remove(m_link_name);
  }
  StateFixture(const StateFixture&) = delete;
  StateFixture& operator=(const StateFixture&) = delete;
  ~StateFixture() {
    m_app.reset();
    platform::shm::remove(m_talking_name);
    platform::shm::remove(m_link_name);
  }

  AppState& app() {
    if (!m_app) {
      auto link = std::make_shared<Locked<positional_link::PositionalLink>>(m_link_name);
      auto talking = talking_shm::TalkingShm::create(m_talking_name);
      m_app = assemble_app_state(std::move(link), std::make_shared<Locked<std::optional<Instant>>>(),
                                 std::move(talking).value());
    }
    return *m_app;
  }
  std::shared_ptr<AppState> shared_app() {
    app();
    return m_app;
  }

  [[nodiscard]] const std::string& talking_name() const { return m_talking_name; }
  [[nodiscard]] const std::string& link_name() const { return m_link_name; }

  // What another process would see in the talking block now.
  [[nodiscard]] talking_shm::TalkingBlock talking_block() const {
    auto view = platform::shm::open_existing(m_talking_name, sizeof(talking_shm::TalkingBlock)).value();
    talking_shm::TalkingBlock b{};
    view.read(0, std::as_writable_bytes(std::span(&b, 1))).value();
    return b;
  }

 private:
  std::string m_talking_name;
  std::string m_link_name;
  std::shared_ptr<AppState> m_app;
};

}  // namespace embervale_mumble_bridge::testing
