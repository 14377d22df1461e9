// Single-precision numbers in JSON replies. The writer holds numbers as doubles, so an f32 goes
// in as the double nearest to the f32's own shortest decimal text: the reply then shows that
// text ("2100.0", "0.1" rather than "0.10000000149011612") and reads back as the same f32.
#pragma once

#include <charconv>

namespace common::json {

// For finite values; an infinity or NaN stays one (and the writer shows it as null).
[[nodiscard]] inline double f32_number(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double out = value;
  std::from_chars(text, written.ptr, out);
  return out;
}

}  // namespace common::json
