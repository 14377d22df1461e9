// SIGPIPE off, so broken pipes surface as EPIPE.
#include "platform/network.h"

#include <csignal>

namespace platform::network {

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform::network
