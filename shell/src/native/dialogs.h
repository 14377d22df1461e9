// Message dialogs over the window.
#pragma once

#include "shell/host_ops.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace shell::native {

// Shows `dialog` modal to `parent` without blocking the loop, titled `fallback_title` when it
// has no title of its own. `answer` runs once on the GTK thread: true for Yes or Ok, false for
// No, Cancel or a dismissed dialog.
void show_message_dialog(GtkWindow* parent, const MessageDialog& dialog, const std::string& fallback_title,
                         std::function<void(bool affirmative)> answer);

}  // namespace shell::native
