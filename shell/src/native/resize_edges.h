// The frameless window's outermost pixels resize it.
#pragma once

#include <gdk/gdk.h>

#include <optional>

namespace shell::native {

inline constexpr int resize_border = 5;  // px

// The edge or corner under (x, y) in a window of `width` x `height`, or nullopt inside it. A
// window that is not resizable, or is maximized or fullscreen, has none.
[[nodiscard]] std::optional<GdkWindowEdge> resize_edge_at(double x, double y, int width, int height,
                                                          bool resizable, GdkWindowState state);

}  // namespace shell::native
