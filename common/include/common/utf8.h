// Checking that bytes read from outside are UTF-8 text.
#pragma once

#include <string_view>

namespace common {

// Whether `text` is well-formed UTF-8: no invalid, overlong or truncated sequence, no surrogate.
[[nodiscard]] bool is_utf8(std::string_view text);

}  // namespace common
