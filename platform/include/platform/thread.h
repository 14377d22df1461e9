// Running one job on a dedicated, named thread with a given stack size.
#pragma once

#include "platform/os_error.h"

#include <cstddef>
#include <functional>
#include <string>

namespace platform::thread {

// Starts a thread named `name` (truncated to what the OS keeps) with `stack_bytes` of stack,
// runs `job` on it and waits for it. Fails only when the thread cannot be started.
[[nodiscard]] Result<void> run_and_join(const std::string& name, std::size_t stack_bytes,
                                        std::function<void()> job);

}  // namespace platform::thread
