// Semantic versions: parsing "MAJOR.MINOR.PATCH[-pre][+build]" and comparing by precedence.
#pragma once

#include "shell/error.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // dot-separated identifiers; empty when there are none
  std::string build;        // ignored by comparisons

  // The canonical text, e.g. "0.2.10" or "1.0.0-rc.1+abc".
  [[nodiscard]] std::string text() const;
};

// Fails with "invalid semantic version `<text>`: <reason>".
[[nodiscard]] Result<Semver> parse_semver(std::string_view text);

// Precedence: numbers, then a version with a pre-release below the same one without; identifiers
// compared numerically when both are numeric, else by bytes; build metadata ignored.
[[nodiscard]] std::strong_ordering compare(const Semver& a, const Semver& b);

}  // namespace shell
