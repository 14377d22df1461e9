// Names of the two shared blocks the bridge uses. Test builds let each test run add its own tag
// (EMBERVALE_TEST_SHM_TAG) so that parallel runs never share a block; release builds never do.
#pragma once

#include <string>

namespace embervale_mumble_bridge::shm_names {

// "Local\EmbervaleVoiceOverlay": the talking-state block.
[[nodiscard]] std::string talking_block();
// "MumbleLink": the voice client's positional link block.
[[nodiscard]] std::string link_block();

}  // namespace embervale_mumble_bridge::shm_names
