// Records what the page asked of the window and the system, for the loopback test host.
#include "recording_host.h"

#include <boost/asio/post.hpp>

#include <string>
#include <utility>

namespace shell {
namespace {

// These names go into the window log; "unknown" is reached only for values outside the enum.
const char* op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Minimize:
      return "minimize";
    case WindowOp::Maximize:
      return "maximize";
    case WindowOp::Unmaximize:
      return "unmaximize";
    case WindowOp::ToggleMaximize:
      return "toggle_maximize";
    case WindowOp::Close:
      return "close";
    case WindowOp::StartDragging:
      return "start_dragging";
  }
  return "unknown";
}

const char* kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return "info";
    case DialogKind::Warning:
      return "warning";
    case DialogKind::Error:
      return "error";
  }
  return "info";
}

const char* buttons_name(DialogButtons buttons) {
  switch (buttons) {
    case DialogButtons::Ok:
      return "Ok";
    case DialogButtons::OkCancel:
      return "OkCancel";
    case DialogButtons::YesNo:
      return "YesNo";
  }
  return "Ok";
}

}  // namespace

// The flags feed window_state. Minimize is never cleared, Maximize followed by ToggleMaximize
// leaves maximized false, and Close and StartDragging are only logged.
void RecordingHost::window(WindowOp op) {
  switch (op) {
    case WindowOp::Minimize:
      m_minimized = true;
      break;
    case WindowOp::Maximize:
      m_maximized = true;
      break;
    case WindowOp::Unmaximize:
      m_maximized = false;
      break;
    case WindowOp::ToggleMaximize:
      m_maximized = !m_maximized;
      break;
    case WindowOp::Close:
    case WindowOp::StartDragging:
      break;
  }
  m_window_ops.push_back(op_name(op));
}

WindowState RecordingHost::window_state() const {
  WindowState s;
  s.maximized = m_maximized;
  s.minimized = m_minimized;
  // Focus and visibility are fixed at true, and the sizes are the configured ones; fields not set
  // here keep WindowState's defaults.
  s.focused = true;
  s.visible = true;
  s.decorated = m_window.decorations;
  s.resizable = m_window.resizable;
  s.inner_width = s.outer_width = m_window.width;
  s.inner_height = s.outer_height = m_window.height;
  s.title = m_window.title;
  return s;
}

void RecordingHost::show_message(const MessageDialog& dialog, std::function<void(bool)> answer) {
  namespace cj = common::json;
  m_dialogs.push_back({{"message", dialog.message},
                       {"title", cj::or_null(dialog.title)},
                       {"kind", kind_name(dialog.kind)},
                       {"buttons", buttons_name(dialog.buttons)}});
  // With no answer queued, the callback waits in m_open_dialogs for answer_dialog.
  if (m_queued_answers.empty()) {
    m_open_dialogs.push_back(std::move(answer));
    return;
  }
  const bool affirmative = m_queued_answers.front();
  m_queued_answers.pop_front();
  // A queued answer is posted to the executor rather than called here, so it runs after
  // show_message returns.
  boost::asio::post(m_executor, [answer = std::move(answer), affirmative] { answer(affirmative); });
}

Result<void> RecordingHost::open(OpenVia via, std::string_view target) {
  // Every open succeeds; only the route and the target are recorded.
  m_opened.push_back({{"via", via == OpenVia::Opener ? "opener" : "shell"}, {"target", std::string(target)}});
  return {};
}

void RecordingHost::restart() {
  // Restart and exit are only recorded; unlike the native host, they close no window.
  m_process.push_back({{"op", "restart"}});
}

void RecordingHost::exit(int code) {
  m_process.push_back({{"op", "exit"}, {"code", code}});
}

// Answers pair with dialogs in order. An answer given before its dialog is queued for
// show_message; otherwise the oldest open dialog gets it at once.
void RecordingHost::answer_dialog(bool affirmative) {
  if (m_open_dialogs.empty()) {
    m_queued_answers.push_back(affirmative);
    return;
  }
  auto respond = std::move(m_open_dialogs.front());
  m_open_dialogs.pop_front();
  respond(affirmative);
}

common::json::Ordered RecordingHost::log() const {
  // The four lists go into one object, with the keys in this order.
  return {{"opened", m_opened}, {"window", m_window_ops}, {"dialogs", m_dialogs}, {"process", m_process}};
}

}  // namespace shell
