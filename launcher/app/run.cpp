// The launcher's back end shown in the native window.
#include "app/run.h"

#include "src/startup.h"

#include "shell/native_host.h"

namespace app_lib {

int run() {
  return run_with_host(shell::run_native);
}

}  // namespace app_lib
