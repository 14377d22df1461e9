// The self-update manifest: the package picked for the target, the fixed error texts, dates and
// versions as published, and the endpoint's placeholders.
#include "updater_manifest.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using shell::updater::parse_release;
using shell::updater::TargetName;

// The Linux target has no bundle type, so it can match only the plain "linux-x86_64" platform key;
// the NSIS target also carries "nsis", which enables the "windows-x86_64-nsis" fall-back key and
// fills {{bundle_type}} in endpoints.
const TargetName linux_target{"linux", "x86_64", std::nullopt};
const TargetName nsis_target{"windows", "x86_64", std::string("nsis")};

// Together the cases fix the lookup order: the "<os>-<arch>" entry of `platforms` first, then
// "<os>-<arch>-<bundle>", and the top-level url only when `platforms` is absent or null.
TEST(UpdateManifest, PicksThePackageOfTheTarget) {
  struct Case {
    std::string_view name;
    std::string_view body;
    TargetName target;
    std::string_view url;
  };
  // Each body also carries a version, so every case checks that picking a package leaves the
  // version untouched.
  const Case cases[] = {
      {"platform entry", R"({"version":"0.2.11","platforms":{"windows-x86_64":{"url":"w","signature":"s"},
        "linux-x86_64":{"url":"l","signature":"s"}},"url":"top","signature":"t"})",
       linux_target, "l"},
      {"fall-back with the bundle type", R"({"version":"0.2.11","platforms":{"windows-x86_64-nsis":
        {"url":"n","signature":"s"}}})",
       nsis_target, "n"},
      {"the plain target wins over the fall-back", R"({"version":"0.2.11","platforms":{"windows-x86_64-nsis":
        {"url":"n","signature":"s"},"windows-x86_64":{"url":"w","signature":"s"}}})",
       nsis_target, "w"},
      {"top level without platforms", R"({"version":"0.2.11","url":"top","signature":"t"})", linux_target,
       "top"},
      {"null platforms count as none", R"({"version":"0.2.11","platforms":null,"url":"top","signature":"t"})",
       linux_target, "top"},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case name, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto release = parse_release(c.body, c.target);
    // ASSERT stops this case before `release->` would touch an error result, and prints the
    // parser's own text.
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_EQ(release->url, c.url);
    EXPECT_EQ(release->version.text(), "0.2.11");
  }
}

// The first body carries HTML and a script in its notes, but it fails only on the date, so the
// parser checks the calendar day, not just the field ranges.
TEST(UpdateManifest, KeepsDateAndNotesAsPublished) {
  auto release = parse_release(
      R"({"version":"v0.3.0-beta.1","notes":"<h1>Fixes</h1><script>x()</script>","pub_date":"2025-02-29T10:00:00Z",
          "url":"u","signature":"s"})",
      linux_target);
  // 2025 is no leap year.
  ASSERT_FALSE(release);
  // The match is exact, so the wording of the date errors is part of what the parser must keep.
  EXPECT_EQ(release.error().text(), "invalid value for `pub_date`: day out of range");

  // 2024 is a leap year, so the same day passes here, together with fractional seconds and a
  // non-zero offset.
  release = parse_release(
      R"({"version":"v0.3.0-beta.1","notes":"<h1>Fixes</h1>","pub_date":"2024-02-29T10:00:00.5+01:00",
      "url":"u","signature":"s"})",
      linux_target);
  ASSERT_TRUE(release) << release.error().text();
  // The leading "v" of the published version is dropped from the parsed text.
  EXPECT_EQ(release->version.text(), "0.3.0-beta.1");
  EXPECT_EQ(release->notes, "<h1>Fixes</h1>");
  // The date is kept as the published string, not converted to UTC or otherwise normalised.
  EXPECT_EQ(release->pub_date, "2024-02-29T10:00:00.5+01:00");
}

// Any failure to read the body as a manifest of the right shape gets the one generic text; only a
// missing url or signature, a missing target, a bad version or a bad date get their own texts.
TEST(UpdateManifest, RefusesWithTheFixedTexts) {
  constexpr std::string_view invalid = "Could not fetch a valid release JSON from the remote";
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // The generic cases include a duplicate "version" key, which is refused rather than letting the
  // later value win, and a platform entry with a numeric url. The missing-target case shows that
  // top-level url and signature don't rescue a `platforms` object that lacks the target.
  const Case cases[] = {
      {"", invalid},
      {"<html>502 Bad Gateway</html>", invalid},
      {R"(["0.2.11","u","s"])", invalid},
      {R"({"url":"u","signature":"s"})", invalid},
      {R"({"version":11,"url":"u","signature":"s"})", invalid},
      {R"({"version":"0.2.11","notes":["a"],"url":"u","signature":"s"})", invalid},
      {R"({"version":"0.2.11","version":"0.2.12","url":"u","signature":"s"})", invalid},
      {R"({"version":"0.2.11","platforms":{"linux-x86_64":{"url":5,"signature":"s"}}})", invalid},
      {R"({"version":"0.2.11","platforms":[]})", invalid},
      {R"({"version":"0.2.11","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.11","url":"u"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.11","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.11","platforms":{"windows-x86_64":{"url":"u","signature":"s"}},"url":"u","signature":"s"})",
       "the target `linux-x86_64` is missing from the `platforms` object of the update manifest"},
      {R"({"version":"0.2","url":"u","signature":"s"})",
       "invalid semantic version `0.2`: expected MAJOR.MINOR.PATCH"},
      {R"({"version":"0.2.11","pub_date":"yesterday","url":"u","signature":"s"})",
       "invalid value for `pub_date`: expected an RFC 3339 date and time such as 2025-01-31T12:00:00Z"},
      {R"({"version":"0.2.11","pub_date":"2025-01-31T12:00:00","url":"u","signature":"s"})",
       "invalid value for `pub_date`: missing the time zone offset"},
      {R"({"version":"0.2.11","pub_date":"2025-13-01T12:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: month out of range"},
      {R"({"version":"0.2.11","pub_date":"2025-01-31T24:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: time out of range"},
      {R"({"version":"0.2.11","pub_date":"2025-01-31T12:00:00+1:00","url":"u","signature":"s"})",
       "invalid value for `pub_date`: bad time zone offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto release = parse_release(c.body, linux_target);
    // ASSERT stops the case before error() would be read from a successful result.
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().text(), c.error);
  }
}

// The {{target}} placeholder takes the OS name, {{arch}} the architecture, {{current_version}} the
// version text, and {{bundle_type}} the bundle type or nothing.
TEST(UpdateManifest, FillsTheEndpointPlaceholders) {
  const auto current = shell::parse_semver("0.2.10").value();
  EXPECT_EQ(shell::updater::fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}",
                                          current, nsis_target),
            "https://h/windows/x86_64/0.2.10/nsis");
  // The Linux target has no bundle type, so its placeholder becomes empty and leaves "u-.json".
  EXPECT_EQ(shell::updater::fill_endpoint("https://h/u-{{bundle_type}}.json", current, linux_target),
            "https://h/u-.json");
  // An endpoint without placeholders passes through unchanged.
  EXPECT_EQ(shell::updater::fill_endpoint("https://h/latest.json", current, linux_target),
            "https://h/latest.json");
}

}  // namespace
