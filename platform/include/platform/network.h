// Socket behaviour that differs between the platforms.
#pragma once

#include "platform/os_error.h"

#include <cstddef>

namespace platform::network {

// Windows forbids a second listener on a port by default; Linux needs SO_REUSEADDR to allow a
// bind while an earlier process's connections sit in TIME_WAIT (it still refuses a second
// listener). SO_REUSEPORT is never used.
#if defined(_WIN32)
inline constexpr bool bind_reuses_address = false;
#else
inline constexpr bool bind_reuses_address = true;
#endif

// A write to a closed socket or pipe must fail with an error, not end the process (Windows has
// no SIGPIPE).
void ignore_broken_pipe();

// The number of files and sockets the process may hold open, before and after a raise.
struct DescriptorLimit {
  std::size_t previous;
  std::size_t current;
};

// Raises the process's soft limit on open descriptors to `wanted`, or to the hard limit where
// that is lower; a limit already as high stays. Windows sets no such limit on sockets: there
// both are `wanted`. Fails only when the limit cannot be read; a refused raise leaves it as it
// was.
[[nodiscard]] Result<DescriptorLimit> raise_descriptor_limit(std::size_t wanted);

}  // namespace platform::network
