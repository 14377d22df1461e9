// The launcher's process entry: everything happens in app_lib::run.
#include "app/run.h"

namespace brannoc_embervale_launcher {

int main() {
  return app_lib::run();
}

}  // namespace brannoc_embervale_launcher

int main() {
  return brannoc_embervale_launcher::main();
}
