// pthreads with an explicit stack size; std::thread cannot set one.
#include "platform/thread.h"

#include <pthread.h>

namespace platform::thread {
namespace {

void* run_job(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void> run_and_join(const std::string& name, std::size_t stack_bytes, std::function<void()> job) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return OsError(rc);
  // A refused size would silently give the default stack, so it fails the start instead.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return OsError(rc);
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform::thread
