// _beginthreadex with an explicit stack size.
#include "platform/thread.h"

#include <windows.h>

#include <process.h>

#include <cerrno>

namespace platform::thread {
namespace {

unsigned __stdcall run_job(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

// The name only helps debuggers; MinGW's headers lack SetThreadDescription, so it is not set.
Result<void> run_and_join(const std::string& /*name*/, std::size_t stack_bytes, std::function<void()> job) {
  const auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_job, &job,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return OsError(errno, "_beginthreadex failed");
  HANDLE thread = reinterpret_cast<HANDLE>(handle);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace platform::thread
