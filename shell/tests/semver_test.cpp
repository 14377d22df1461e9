// Semantic version parsing and precedence.
#include "shell/semver.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

TEST(Semver, ParsesAndPrintsValidVersions) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::string_view pre, build;
  };
  // The major version may reach 2^64 - 1, and text() must give back the input exactly, pre-release
  // and build included.
  const Case cases[] = {
      {"0.2.10", 0, 2, 10, "", ""},
      {"1.0.0-rc.1", 1, 0, 0, "rc.1", ""},
      {"1.0.0-alpha-1.0+build.5", 1, 0, 0, "alpha-1.0", "build.5"},
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = shell::parse_semver(c.text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(Semver, RejectsMalformedVersionsWithTheirText) {
  for (std::string_view text :
       {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "a.b.c",
        " 1.2.3", "1.2.3 ", "v1.2.3", "18446744073709551616.0.0", "1.2.3-ñ"}) {
    SCOPED_TRACE(text);
    auto v = shell::parse_semver(text);
    ASSERT_FALSE(v);
    // Every error starts with the offending text in backticks, followed by a colon and a reason.
    EXPECT_TRUE(v.error().text().starts_with("invalid semantic version `" + std::string(text) + "`: "))
        << v.error().text();
  }
}

TEST(Semver, OrdersByPrecedence) {
  // Ascending; build metadata does not count.
  const std::vector<std::string_view> ascending{
      "0.2.9",      "0.2.10",       "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "1.0.1",      "1.10.0"};
  // Each adjacent pair is compared both ways. Numeric identifiers compare as numbers (beta.2
  // before beta.11), numeric identifiers sort before alphanumeric ones (alpha.1 before
  // alpha.beta), and a pre-release sorts before its release.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
    const auto a = shell::parse_semver(ascending[i]).value();
    const auto b = shell::parse_semver(ascending[i + 1]).value();
    EXPECT_TRUE(shell::compare(a, b) < 0);
    EXPECT_TRUE(shell::compare(b, a) > 0);
  }
  // Versions that differ only in build metadata compare equal.
  EXPECT_TRUE(
      shell::compare(shell::parse_semver("1.0.0+a").value(), shell::parse_semver("1.0.0+b").value()) == 0);
}

}  // namespace
