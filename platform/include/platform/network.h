// Socket behaviour that differs between the platforms.
#pragma once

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

}  // namespace platform::network
