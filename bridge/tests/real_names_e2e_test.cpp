// The bridge with the block names of a release build, run alone (the names are per user).
#include "e2e_support.h"

#include "platform/shm.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(RealNames, TheTalkingBlockLivesAtItsPosixNameAndOutlivesANormalEnd) {
  const std::string object = "/dev/shm/EmbervaleVoiceOverlay." + std::to_string(::getuid());
  e2e::Bridge bridge({.tag = ""});
  struct stat st {};
  ASSERT_EQ(::stat(object.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 88);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  bridge.interrupt();
  EXPECT_EQ(bridge.wait(), 0);
  EXPECT_EQ(::stat(object.c_str(), &st), 0);
  platform::shm::remove("Local\\EmbervaleVoiceOverlay");
}

}  // namespace
