// Type names and the encoding of the messages the bridge sends.
#include "mumble_client/messages.h"

#include "mumble_client/framing.h"
#include "mumble_client/mumble.pb.h"

#include <array>

namespace embervale_mumble_bridge::mumble_client::messages {
namespace {

// Indexed by type number, so the order must match the Type enum from 0 to 25; type_name depends on
// it.
constexpr std::array<std::string_view, 26> type_names = {
    "Version",         "UDPTunnel",           "Authenticate",     "Ping",        "Reject",
    "ServerSync",      "ChannelRemove",       "ChannelState",     "UserRemove",  "UserState",
    "BanList",         "TextMessage",         "PermissionDenied", "ACL",         "QueryUsers",
    "CryptSetup",      "ContextActionModify", "ContextAction",    "UserList",    "VoiceTarget",
    "PermissionQuery", "CodecVersion",        "UserStats",        "RequestBlob", "ServerConfig",
    "SuggestConfig"};

// Indexed by the Reject type value. Entry 0, "None", also serves as the fallback for numbers out
// of range.
constexpr std::array<std::string_view, 9> reject_names = {
    "None",          "WrongVersion", "InvalidUsername", "WrongUserPW",      "WrongServerPW",
    "UsernameInUse", "ServerFull",   "NoCertificate",   "AuthenticatorFail"};

// ByteSizeLong sizes the buffer exactly before serialising into it. A message with no fields set
// gives an empty payload and a header-only frame.
std::vector<std::uint8_t> frame_of(Type type, const google::protobuf::MessageLite& message) {
  std::vector<std::uint8_t> payload(message.ByteSizeLong());
  message.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
  return framing::encode(static_cast<std::uint16_t>(type), payload);
}

}  // namespace

std::optional<std::string_view> type_name(std::uint16_t type) {
  // Numbers from 26 up have no name and give nothing.
  if (type >= type_names.size()) return std::nullopt;
  return type_names[type];
}

std::vector<std::uint8_t> version_frame() {
  proto::Version v;
  v.set_version_v1(protocol_version);
  v.set_release(std::string(release_text));
  // Fixed values: the deployed servers expect the Windows client's.
  v.set_os("Windows");
  v.set_os_version("10");
  return frame_of(Type::Version, v);
}

std::vector<std::uint8_t> authenticate_frame(const std::string& username) {
  proto::Authenticate a;
  a.set_username(username);
  // The empty password is set explicitly so that the field is present in the encoded message, and
  // Opus support is announced.
  a.set_password("");
  a.set_opus(true);
  return frame_of(Type::Authenticate, a);
}

// Only the timestamp and TCP packet count vary. Every UDP figure is zero, and the TCP ping average
// is a fixed 5.0 rather than a measured value.
std::vector<std::uint8_t> ping_frame(const PingValues& values) {
  proto::Ping p;
  p.set_timestamp(values.timestamp_us);
  p.set_good(0);
  p.set_late(0);
  p.set_lost(0);
  p.set_resync(0);
  p.set_udp_packets(0);
  p.set_tcp_packets(values.tcp_packets);
  p.set_udp_ping_avg(0.0f);
  p.set_udp_ping_var(0.0f);
  p.set_tcp_ping_avg(5.0f);
  p.set_tcp_ping_var(0.0f);
  return frame_of(Type::Ping, p);
}

// The voice packet is sent as the frame's payload with no protobuf wrapper.
std::vector<std::uint8_t> tunnel_frame(std::span<const std::uint8_t> packet) {
  return framing::encode(static_cast<std::uint16_t>(Type::UdpTunnel), packet);
}

std::string_view reject_type_name(std::int32_t type) {
  // A negative number or one of 9 or more gives "None", the same as a real 0.
  if (type < 0 || type >= static_cast<std::int32_t>(reject_names.size())) return reject_names[0];
  return reject_names[static_cast<std::size_t>(type)];
}

}  // namespace embervale_mumble_bridge::mumble_client::messages
