// The command table the page calls by name.
#pragma once

#include "src/command.h"

#include <span>

namespace app_lib {

// The 25 commands, in table order.
[[nodiscard]] std::span<const Command> commands();

}  // namespace app_lib
