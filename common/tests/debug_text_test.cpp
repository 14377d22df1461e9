// Debug notation of texts.
#include "common/debug_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view text, quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Games", R"("C:\\Games")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0end"sv, R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"exclusión ñ", R"("exclusión ñ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(common::debug_quote(c.text), c.quoted);
  }
}

}  // namespace
