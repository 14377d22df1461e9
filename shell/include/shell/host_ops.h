// What the page facilities ask of the host that shows the page: the real window, or the loopback
// test host, which records instead of acting. Every call arrives on the host's own thread.
#pragma once

#include "shell/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

enum class WindowOp { Minimize, Maximize, Unmaximize, ToggleMaximize, Close, StartDragging };

struct WindowState {
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool visible = false;
  bool decorated = false;
  bool resizable = false;
  double scale_factor = 1.0;
  int inner_width = 0;  // physical pixels
  int inner_height = 0;
  int outer_width = 0;
  int outer_height = 0;
  std::string title;
};

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string message;
  std::optional<std::string> title;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
};

// Which facility asked to open a target: the opener's open_url or the shell's open.
enum class OpenVia { Opener, Shell };

class HostOps {
 public:
  virtual ~HostOps() = default;

  virtual void window(WindowOp op) = 0;
  [[nodiscard]] virtual WindowState window_state() const = 0;

  // Shows the dialog without blocking the host thread; `answer` runs once, later, on the host
  // thread, with true for Yes or Ok and false for No, Cancel or a dismissed dialog.
  virtual void show_message(const MessageDialog& dialog, std::function<void(bool affirmative)> answer) = 0;

  // Hands a target that the facility's scope already allowed to the system's handler.
  [[nodiscard]] virtual Result<void> open(OpenVia via, std::string_view target) = 0;

  // Both close the window first (its listeners run); the host then restarts or exits.
  virtual void restart() = 0;
  virtual void exit(int code) = 0;
};

}  // namespace shell
