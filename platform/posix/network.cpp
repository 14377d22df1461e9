// SIGPIPE off, so broken pipes surface as EPIPE; the open-file limit through RLIMIT_NOFILE.
#include "platform/network.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

namespace platform::network {

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

Result<DescriptorLimit> raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return OsError::last();
  const DescriptorLimit unchanged{limit.rlim_cur, limit.rlim_cur};
  // RLIM_INFINITY is the largest rlim_t: no special case needed for either limit.
  if (limit.rlim_cur >= wanted) return unchanged;
  const rlim_t raised = std::min<rlim_t>(wanted, limit.rlim_max);
  if (raised <= limit.rlim_cur) return unchanged;
  const rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = raised;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return unchanged;
  return DescriptorLimit{previous, raised};
}

}  // namespace platform::network
