// Texts in debug notation, as error messages quote the values they name.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` quoted, with quotes, backslashes and control characters escaped (\n, \r, \t, \0, and
// \u{hex} for the rest, DEL included); everything else, non-ASCII included, as it is.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace common
