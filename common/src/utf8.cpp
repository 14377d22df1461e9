// UTF-8 validation over the Boost decoder.
#include "common/utf8.h"

#include <boost/nowide/utf/utf.hpp>

namespace common {

// The decoder advances the iterator by one code point per call. Any illegal or truncated sequence
// returns false at once, and empty text is valid.
bool is_utf8(std::string_view text) {
  using utf8 = boost::nowide::utf::utf_traits<char>;
  for (auto it = text.begin(); it != text.end();) {
    const auto c = utf8::decode(it, text.end());
    if (c == boost::nowide::utf::illegal || c == boost::nowide::utf::incomplete) return false;
  }
  return true;
}

}  // namespace common
