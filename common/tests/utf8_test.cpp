// UTF-8 validation of outside bytes.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(IsUtf8, AcceptsWellFormedTextAndRejectsBrokenSequences) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"nul\0inside"sv, true},
      {"exclusión ñ €  𝄞", true},
      {"\xff", false},              // never a UTF-8 byte
      {"caf\xc3", false},           // truncated at the end
      {"\xc3(", false},             // a lead byte without its continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"latin1 caf\xe9 text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(common::is_utf8(c.text), c.valid);
  }
}

}  // namespace
