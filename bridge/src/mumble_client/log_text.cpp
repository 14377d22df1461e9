// Escaping by UTF-8 sequence, and the warning limit.
#include "mumble_client/log_text.h"

#include <fmt/format.h>

namespace embervale_mumble_bridge::mumble_client::log_text {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  // Precondition: `s` is non-empty. escape calls this only with a first byte of 0x80 or above.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 (overlong leads), lone continuation bytes 0x80 to 0xBF, and 0xF5 and above
  // (beyond U+10FFFF) all fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 needs a second byte of at least A0 to reject overlong forms. ED caps it at 9F to reject
    // the surrogates U+D800 to U+DFFF. F0 and F4 likewise bound the 4-byte range to U+10000 to
    // U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off at the end of the text returns 0, so only its lead byte is escaped and the
  // rest is scanned again.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

// Example: the bytes 'a', 0x09, 0xFF become a\x09\xff. An invalid lead escapes a single byte and
// scanning resumes at the next one, so each leftover continuation byte is escaped separately.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", c);
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = utf8_length(text);
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0)) {
      const std::size_t bad = n == 0 ? 1 : 2;
      for (std::size_t i = 0; i < bad; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      text.remove_prefix(bad);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// The first call is always admitted with 0. The window counts from the last admitted warning, not
// the last call. Example with 5 s: at t=0 it admits with 0, t=1 and t=2 are held, and t=6 admits
// with 2 and resets the count.
std::optional<std::uint64_t> WarningLimit::admit(Clock::time_point now) {
  if (m_last && now - *m_last < m_interval) {
    ++m_held;
    return std::nullopt;
  }
  m_last = now;
  const auto held = m_held;
  m_held = 0;
  return held;
}

}  // namespace embervale_mumble_bridge::mumble_client::log_text
