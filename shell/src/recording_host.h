// The loopback test host's window and system operations: recorded for the browser tests instead of
// carried out, with message dialogs that stay open until the test answers them.
#pragma once

#include "shell/app_config.h"
#include "shell/host_ops.h"

#include "common/json_write.h"

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <functional>

namespace shell {

class RecordingHost final : public HostOps {
 public:
  // A dialog answer that was queued before its dialog opened is delivered through `executor`,
  // the host thread's, so it still arrives later than the call that showed the dialog.
  RecordingHost(const WindowConfig& window, boost::asio::any_io_executor executor)
      : m_window(window), m_executor(std::move(executor)) {}

  void window(WindowOp op) override;
  [[nodiscard]] WindowState window_state() const override;
  void show_message(const MessageDialog& dialog, std::function<void(bool)> answer) override;
  [[nodiscard]] Result<void> open(OpenVia via, std::string_view target) override;
  void restart() override;
  void exit(int code) override;

  // Answers the oldest open dialog, or keeps the answer for the next dialog to open.
  void answer_dialog(bool affirmative);

  // What was asked so far: {"opened": [..], "window": [..], "dialogs": [..], "process": [..]}.
  [[nodiscard]] common::json::Ordered log() const;

 private:
  const WindowConfig& m_window;
  boost::asio::any_io_executor m_executor;
  common::json::Ordered m_opened = common::json::Ordered::array();
  common::json::Ordered m_window_ops = common::json::Ordered::array();
  common::json::Ordered m_dialogs = common::json::Ordered::array();
  common::json::Ordered m_process = common::json::Ordered::array();
  std::deque<bool> m_queued_answers;
  std::deque<std::function<void(bool)>> m_open_dialogs;
  bool m_maximized = false;
  bool m_minimized = false;
};

}  // namespace shell
