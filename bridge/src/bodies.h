// The JSON bodies of the bridge's POST routes and their readers. Every record skips unknown
// keys, refuses a key given twice and also accepts an array of its values in member order.
#pragma once

#include "common/strict_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace embervale_mumble_bridge::bodies {

struct PosBody {
  float x;
  float y;
  float z;
  float yaw;
  std::optional<std::string> cell_id;      // also "cellId"
  std::optional<std::string> player_name;  // also "playerName"
};

struct TalkingBody {
  std::vector<std::uint32_t> formids;
};

// Absent or null members leave the setting unchanged.
struct AudioPatch {
  std::optional<bool> mute_input;
  std::optional<bool> mute_output;
  std::optional<float> gain_input;
  std::optional<float> gain_output;
};

struct VoiceRangeBody {
  float range_units;
};

// The array form needs both values.
struct SelectDeviceReq {
  std::string kind;
  std::optional<std::string> name;  // absent, null or empty: the default device
};

[[nodiscard]] common::json::Result<PosBody> read_pos_body(const common::json::Value& v);
[[nodiscard]] common::json::Result<TalkingBody> read_talking_body(const common::json::Value& v);
[[nodiscard]] common::json::Result<AudioPatch> read_audio_patch(const common::json::Value& v);
[[nodiscard]] common::json::Result<VoiceRangeBody> read_voice_range_body(const common::json::Value& v);
[[nodiscard]] common::json::Result<SelectDeviceReq> read_select_device(const common::json::Value& v);

}  // namespace embervale_mumble_bridge::bodies
