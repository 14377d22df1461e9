// The dedicated thread runs its job with the stack it was asked for, or does not start at all.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>

namespace {

TEST(RunAndJoin, JobGetsTheRequestedStack) {
  constexpr std::size_t eight_mib = 8 * 1024 * 1024;
  std::size_t stack = 0;
  ASSERT_TRUE(platform::thread::run_and_join("stack-probe", eight_mib, [&stack] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(stack, eight_mib);
}

TEST(RunAndJoin, RefusedStackSizeFailsWithoutRunningTheJob) {
  bool ran = false;
  auto started = platform::thread::run_and_join("too-small", 1, [&ran] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), EINVAL);
  EXPECT_FALSE(ran);
}

}  // namespace
