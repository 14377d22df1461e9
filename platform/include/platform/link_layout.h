// The positional-audio link block that a running voice client maps and reads ("MumbleLink").
// Its text fields use the platform's wide character: UTF-16 units on Windows (5,460 bytes), UTF-32
// code points on Linux (10,580 bytes), so the layout is written once over the text unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace platform::link {

template <class Unit>
struct LinkedMemOf {
  std::uint32_t ui_version;
  std::uint32_t ui_tick;
  float avatar_position[3];
  float avatar_front[3];
  float avatar_top[3];
  Unit name[256];
  float camera_position[3];
  float camera_front[3];
  float camera_top[3];
  Unit identity[256];
  std::uint32_t context_len;
  std::uint8_t context[256];
  Unit description[2048];
};

#if defined(_WIN32)
using LinkUnit = char16_t;
#else
using LinkUnit = char32_t;
#endif

using LinkedMem = LinkedMemOf<LinkUnit>;

using WindowsLinkedMem = LinkedMemOf<char16_t>;
static_assert(sizeof(WindowsLinkedMem) == 5460);
static_assert(offsetof(WindowsLinkedMem, avatar_front) == 20);
static_assert(offsetof(WindowsLinkedMem, name) == 44);
static_assert(offsetof(WindowsLinkedMem, camera_position) == 556);
static_assert(offsetof(WindowsLinkedMem, identity) == 592);
static_assert(offsetof(WindowsLinkedMem, context_len) == 1104);
static_assert(offsetof(WindowsLinkedMem, context) == 1108);
static_assert(offsetof(WindowsLinkedMem, description) == 1364);

using LinuxLinkedMem = LinkedMemOf<char32_t>;
static_assert(sizeof(LinuxLinkedMem) == 10580);
static_assert(offsetof(LinuxLinkedMem, avatar_front) == 20);
static_assert(offsetof(LinuxLinkedMem, name) == 44);
static_assert(offsetof(LinuxLinkedMem, camera_position) == 1068);
static_assert(offsetof(LinuxLinkedMem, identity) == 1104);
static_assert(offsetof(LinuxLinkedMem, context_len) == 2128);
static_assert(offsetof(LinuxLinkedMem, context) == 2132);
static_assert(offsetof(LinuxLinkedMem, description) == 2388);

static_assert(std::is_trivially_copyable_v<LinkedMem> && std::is_standard_layout_v<LinkedMem>);

}  // namespace platform::link
