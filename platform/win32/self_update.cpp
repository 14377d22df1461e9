// Self-update on Windows: the package is an installer, which this build does not run yet.
#include "platform/self_update.h"

#include <windows.h>

namespace platform::self_update {

Target current_target() {
#if defined(_M_ARM64) || defined(__aarch64__)
  return Target{"windows", "aarch64", std::nullopt};
#else
  return Target{"windows", "x86_64", std::nullopt};
#endif
}

Result<void> install(const std::filesystem::path&, std::span<const std::uint8_t>) {
  return OsError(ERROR_CALL_NOT_IMPLEMENTED, "running a launcher update installer is not built yet");
}

}  // namespace platform::self_update
