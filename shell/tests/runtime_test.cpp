// The shut-down after the window is gone: what must happen at the end happens however the drain
// of the command pools ends.
#include "runtime.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::shared_ptr<shell::AppCore> core_with_channel() {
  auto core = std::make_shared<shell::AppCore>();
  core->channel = std::make_shared<shell::Channel>(nullptr);
  return core;
}

TEST(ShutDown, TheLastStepRunsOnceTheBodiesHaveFinished) {
  auto core = core_with_channel();
  std::atomic<bool> finished = false;
  ASSERT_TRUE(core->tasks.post([&finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }));
  int runs = 0;
  bool after_the_body = false;
  shell::shut_down(*core, 0, [&] {
    ++runs;
    after_the_body = finished;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(after_the_body);
}

// The relaunch after an installed self-update must not be lost to a body that hangs.
TEST(ShutDownDeathTest, TheLastStepRunsBeforeTheProcessEndsOverAHungBody) {
  common::testing::TempDir dir("shutdown");
  const fs::path marker = dir.path() / "relaunched";
  EXPECT_EXIT(
      {
        auto core = core_with_channel();
        ASSERT_TRUE(core->tasks.post([] { std::this_thread::sleep_for(std::chrono::hours(1)); }));
        shell::shut_down(*core, 7, [&marker] { std::ofstream(marker) << "started again"; });
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(common::testing::read_file(marker), "started again");
}

}  // namespace
