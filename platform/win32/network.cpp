// Windows has no SIGPIPE: writes to closed sockets already fail with an error.
#include "platform/network.h"

namespace platform::network {

void ignore_broken_pipe() {}

}  // namespace platform::network
