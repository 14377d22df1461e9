// The launcher with its native window.
#pragma once

namespace app_lib {

// run_with_host() with the native window: returns 0 once the window was destroyed, 101 for
// every start-up failure.
[[nodiscard]] int run();

}  // namespace app_lib
