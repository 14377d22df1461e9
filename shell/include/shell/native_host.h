// The real window: GTK 3 with a WebKitGTK 4.1 view showing the embedded page from
// embervale://localhost/, the command bridge over a script message handler, and the event loop.
#pragma once

#include "shell/builder.h"
#include "shell/context.h"

namespace shell {

// Registers the core facilities and the builder's, creates the window from the configuration and
// runs the GTK loop on the calling thread (which becomes the GTK thread). Returns 0 once the
// window was destroyed, its listeners ran and the command pools drained (a body still running
// 5 s later is abandoned: the process exits with the same code, after the restart the page asked
// for), the code of a page's process exit request, or 101 when there is no display or the
// application cannot be built.
[[nodiscard]] int run_native(Builder&& builder, Context&& context);

}  // namespace shell
