// Hit-testing the resize border.
#include "resize_edges.h"

namespace shell::native {

std::optional<GdkWindowEdge> resize_edge_at(double x, double y, int width, int height, bool resizable,
                                            GdkWindowState state) {
  // A window that is not resizable, or is maximized or fullscreen, yields no edge, so the press
  // goes on to the page.
  if (!resizable || (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return std::nullopt;
  const bool left = x < resize_border;
  const bool right = x >= width - resize_border;
  const bool top = y < resize_border;
  const bool bottom = y >= height - resize_border;
  // Corners are tested first so that a point near two edges resizes diagonally: with width 800, x
  // = 797 and y = 2 give north-east.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

}  // namespace shell::native
