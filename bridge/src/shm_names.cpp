// Block names, with the per-run tag of test builds.
#include "shm_names.h"

#include <cstdlib>

namespace embervale_mumble_bridge::shm_names {
namespace {

constexpr bool test_tag_allowed = EMBERVALE_TEST_SHM_TAG;

std::string tagged(std::string name) {
  if constexpr (test_tag_allowed) {
    if (const char* tag = std::getenv("EMBERVALE_TEST_SHM_TAG"); tag != nullptr && *tag != '\0') {
      name += '.';
      name += tag;
    }
  }
  return name;
}

}  // namespace

std::string talking_block() {
  return tagged("Local\\EmbervaleVoiceOverlay");
}
std::string link_block() {
  return tagged("MumbleLink");
}

}  // namespace embervale_mumble_bridge::shm_names
