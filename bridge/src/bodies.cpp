// Body records read through the strict JSON binders.
#include "bodies.h"

namespace embervale_mumble_bridge::bodies {
namespace json = common::json;
namespace {

// The four coordinates are required; the two texts are optional and also accepted under their
// camel-case spellings.
constexpr json::FieldSpec pos_fields[] = {
    {.name = "x"},
    {.name = "y"},
    {.name = "z"},
    {.name = "yaw"},
    {.name = "cell_id", .alias = "cellId", .required = false},
    {.name = "player_name", .alias = "playerName", .required = false},
};
constexpr json::FieldSpec talking_fields[] = {{.name = "formids"}};
constexpr json::FieldSpec audio_patch_fields[] = {
    {.name = "mute_input", .required = false},
    {.name = "mute_output", .required = false},
    {.name = "gain_input", .required = false},
    {.name = "gain_output", .required = false},
};
constexpr json::FieldSpec voice_range_fields[] = {{.name = "range_units"}};
// Only kind is required in the keyed form; name may be left out.
constexpr json::FieldSpec select_device_fields[] = {{.name = "kind"}, {.name = "name", .required = false}};

// Each element is read as an unsigned 32-bit number.
json::Result<std::vector<std::uint32_t>> read_ids(const json::Value& v) {
  return json::read_array(v, "a sequence", json::read_u32);
}

}  // namespace

json::Result<PosBody> read_pos_body(const json::Value& v) {
  auto rec = json::Record::open(v, "PosBody", pos_fields, 4);
  if (!rec) return rec.error();
  PosBody body{};
  // The name-to-member table lets one loop read all four coordinates. The first one that fails
  // returns its error, and the remaining coordinates are not read.
  const std::pair<std::string_view, float*> floats[] = {
      {"x", &body.x}, {"y", &body.y}, {"z", &body.z}, {"yaw", &body.yaw}};
  for (const auto& [name, out] : floats) {
    auto f = rec->field(name, json::read_f32);
    if (!f) return f.error();
    *out = *f;
  }
  // An optional read fails only on a value of the wrong kind and is empty when the key is absent.
  // An error in cell_id returns before player_name is read.
  auto cell = rec->optional_field("cell_id", json::read_string);
  if (!cell) return cell.error();
  auto name = rec->optional_field("player_name", json::read_string);
  if (!name) return name.error();
  body.cell_id = std::move(*cell);
  body.player_name = std::move(*name);
  return body;
}

json::Result<TalkingBody> read_talking_body(const json::Value& v) {
  auto rec = json::Record::open(v, "TalkingBody", talking_fields, 1);
  if (!rec) return rec.error();
  auto ids = rec->field("formids", read_ids);
  if (!ids) return ids.error();
  return TalkingBody{std::move(*ids)};
}

json::Result<AudioPatch> read_audio_patch(const json::Value& v) {
  auto rec = json::Record::open(v, "AudioPatch", audio_patch_fields, 4);
  if (!rec) return rec.error();
  // Read in member order; the first field that fails decides the error returned.
  auto mute_input = rec->optional_field("mute_input", json::read_bool);
  if (!mute_input) return mute_input.error();
  auto mute_output = rec->optional_field("mute_output", json::read_bool);
  if (!mute_output) return mute_output.error();
  auto gain_input = rec->optional_field("gain_input", json::read_f32);
  if (!gain_input) return gain_input.error();
  auto gain_output = rec->optional_field("gain_output", json::read_f32);
  if (!gain_output) return gain_output.error();
  // The positions match the member order of AudioPatch; an absent field stays empty here.
  return AudioPatch{*mute_input, *mute_output, *gain_input, *gain_output};
}

json::Result<VoiceRangeBody> read_voice_range_body(const json::Value& v) {
  auto rec = json::Record::open(v, "VoiceRangeBody", voice_range_fields, 1);
  if (!rec) return rec.error();
  // Only the type is checked; this reader applies no bound to the value, so zero, negative or huge
  // ranges pass through.
  auto range = rec->field("range_units", json::read_f32);
  if (!range) return range.error();
  return VoiceRangeBody{*range};
}

json::Result<SelectDeviceReq> read_select_device(const json::Value& v) {
  auto rec = json::Record::open(v, "SelectDeviceReq", select_device_fields, 2);
  if (!rec) return rec.error();
  // Any string is taken as kind; this reader does not restrict which kinds are allowed.
  auto kind = rec->field("kind", json::read_string);
  if (!kind) return kind.error();
  auto name = rec->optional_field("name", json::read_string);
  if (!name) return name.error();
  return SelectDeviceReq{std::move(*kind), std::move(*name)};
}

}  // namespace embervale_mumble_bridge::bodies
