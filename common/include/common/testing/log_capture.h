// The lines one module's logger writes while the capture lives, at info level and above.
#pragma once

#include "common/log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace common::testing {

class ModuleLogCapture {
 public:
  // Adds a ring-buffer sink holding the newest 1000 lines to the module's shared logger and forces
  // the logger to info, remembering its old level. While the capture lives, info lines also reach
  // the logger's other sinks, and debug lines are not captured.
  explicit ModuleLogCapture(std::string_view module)
      : m_logger(common::log::get(module)),
        m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        m_level(m_logger->level()) {
    m_sink->set_pattern("%l %v");
    m_logger->sinks().push_back(m_sink);
    m_logger->set_level(spdlog::level::info);
  }
  ModuleLogCapture(const ModuleLogCapture&) = delete;
  ModuleLogCapture& operator=(const ModuleLogCapture&) = delete;
  // Removes only this capture's sink, found by pointer, and restores the remembered level. Two
  // captures on one module therefore restore correctly only when they end in reverse order.
  ~ModuleLogCapture() {
    auto& sinks = m_logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    m_logger->set_level(m_level);
  }

  // "info [mumble-db] cert pinned for 127.0.0.1", oldest first.
  [[nodiscard]] std::vector<std::string> lines() const {
    // Formatted lines keep the line ending the pattern adds; it is trimmed so callers compare bare
    // text.
    auto all = m_sink->last_formatted();
    for (auto& l : all) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return all;
  }
  [[nodiscard]] std::size_t count_starting(std::string_view prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  std::shared_ptr<spdlog::logger> m_logger;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
  spdlog::level::level_enum m_level;
};

}  // namespace common::testing
