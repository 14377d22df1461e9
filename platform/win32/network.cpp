// Windows has no SIGPIPE: writes to closed sockets already fail with an error. Nor does it limit
// the sockets a process holds, which are handles rather than C runtime descriptors.
#include "platform/network.h"

namespace platform::network {

void ignore_broken_pipe() {}

Result<DescriptorLimit> raise_descriptor_limit(std::size_t wanted) {
  return DescriptorLimit{wanted, wanted};
}

}  // namespace platform::network
