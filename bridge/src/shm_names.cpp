// Block names, with the per-run tag of test builds.
#include "shm_names.h"

#include "platform/known_folders.h"

namespace embervale_mumble_bridge::shm_names {
namespace {

// When this is false, the if constexpr drops the environment lookup, so names come back unchanged.
constexpr bool test_tag_allowed = EMBERVALE_TEST_SHM_TAG;

// Appends '.' and the tag only for a set, non-empty variable: tag "run7" turns "MumbleLink" into
// "MumbleLink.run7".
std::string tagged(std::string name) {
  if constexpr (test_tag_allowed) {
    if (auto tag = platform::known_folders::environment_variable("EMBERVALE_TEST_SHM_TAG");
        tag && !tag->empty()) {
      name += '.';
      name += *tag;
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
