// Owners for GLib references and strings held by the window's pieces.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell::native {

struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

}  // namespace shell::native
