// Top-level windows of other programs: finding one by its exact title, asking whether it is
// visible and hiding it. On Linux no other program's window is ours to touch: the lookup finds
// nothing.
#pragma once

#include <optional>
#include <string>

namespace platform::window {

// A top-level window (an HWND on Windows); borrowed, never closed.
class Window {
 public:
  explicit Window(void* native) : m_native(native) {}
  [[nodiscard]] void* native() const { return m_native; }

 private:
  void* m_native;
};

// The first top-level window whose title is exactly `title` (FindWindowA, any class).
[[nodiscard]] std::optional<Window> find_by_title(const std::string& title);
[[nodiscard]] bool is_visible(const Window& window);
// ShowWindow(SW_HIDE).
void hide(const Window& window);

}  // namespace platform::window
