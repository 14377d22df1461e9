// Windows of other programs on Linux: none is ever found.
#include "platform/window.h"

namespace platform::window {

std::optional<Window> find_by_title(const std::string&) {
  return std::nullopt;
}

bool is_visible(const Window&) {
  return false;
}

void hide(const Window&) {}

}  // namespace platform::window
