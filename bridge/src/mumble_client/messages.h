// The control messages by type number, and the encoded frames of the ones the bridge sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embervale_mumble_bridge::mumble_client::messages {

enum class Type : std::uint16_t {
  Version = 0,
  UdpTunnel = 1,
  Authenticate = 2,
  Ping = 3,
  Reject = 4,
  ServerSync = 5,
  ChannelRemove = 6,
  ChannelState = 7,
  UserRemove = 8,
  UserState = 9,
  BanList = 10,
  TextMessage = 11,
  PermissionDenied = 12,
  Acl = 13,
  QueryUsers = 14,
  CryptSetup = 15,
  ContextActionModify = 16,
  ContextAction = 17,
  UserList = 18,
  VoiceTarget = 19,
  PermissionQuery = 20,
  CodecVersion = 21,
  UserStats = 22,
  RequestBlob = 23,
  ServerConfig = 24,
  SuggestConfig = 25,
};

// The protocol's name of a type number; nothing for a number it does not define.
[[nodiscard]] std::optional<std::string_view> type_name(std::uint16_t type);

// Protocol 1.4.4 in its 32-bit form (major << 16 | minor << 8 | patch).
inline constexpr std::uint32_t protocol_version = 0x10404;
inline constexpr std::string_view release_text = "embervale-mumble-bridge/0.13 (legacy-voice)";

[[nodiscard]] std::vector<std::uint8_t> version_frame();
// The user name as given, an empty password that is present, and Opus.
[[nodiscard]] std::vector<std::uint8_t> authenticate_frame(const std::string& username);

// Every field is written, the zeros included.
struct PingValues {
  std::uint64_t timestamp_us;
  std::uint32_t tcp_packets;
};
[[nodiscard]] std::vector<std::uint8_t> ping_frame(const PingValues& values);

// A voice packet tunnelled raw as the frame's payload.
[[nodiscard]] std::vector<std::uint8_t> tunnel_frame(std::span<const std::uint8_t> packet);

// "WrongServerPW" for 3 and so on; "None" for a number outside 0 to 8.
[[nodiscard]] std::string_view reject_type_name(std::int32_t type);

}  // namespace embervale_mumble_bridge::mumble_client::messages
