// Windows of other programs: FindWindowA, IsWindowVisible and ShowWindow.
#include "platform/window.h"

#include <windows.h>

namespace platform::window {

std::optional<Window> find_by_title(const std::string& title) {
  // Looks for a top-level window with this title, passed as ANSI code-page text; one window is
  // returned even if several match.
  HWND hwnd = FindWindowA(nullptr, title.c_str());
  if (hwnd == nullptr) return std::nullopt;
  return Window(hwnd);
}

bool is_visible(const Window& window) {
  return IsWindowVisible(static_cast<HWND>(window.native())) != FALSE;
}

void hide(const Window& window) {
  ShowWindow(static_cast<HWND>(window.native()), SW_HIDE);
}

}  // namespace platform::window
