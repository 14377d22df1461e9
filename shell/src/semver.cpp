// Semantic version parsing and precedence.
#include "shell/semver.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

namespace shell {
namespace {

// Empty input is rejected here, so an empty identifier such as the middle of "1..2" never counts
// as numeric.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Allows only ASCII letters, digits and '-', the identifier alphabet for pre-release and build
// parts.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always returns at least one part, and keeps empty parts: "a..b" gives "a", "", "b" and "" gives
// one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// "`text`"; built by appending, which GCC 12's -Wrestrict does not misread.
std::string backquoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

// A number without a leading zero that fits 64 bits, else the reason it is not one.
std::optional<std::string> number_problem(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s)) return backquoted(s) + " is not a number";
  if (s.size() > 1 && s[0] == '0') return backquoted(s) + " has a leading zero";
  // Parsing into a 64-bit value fails with out-of-range for a digit run above 2^64-1, which is
  // reported as too large.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{} || end != s.data() + s.size()) return backquoted(s) + " is too large";
  return std::nullopt;
}

}  // namespace

std::string Semver::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Semver> parse_semver(std::string_view text) {
  const auto fail = [&](const std::string& reason) {
    return Error("invalid semantic version " + backquoted(text) + ": " + reason);
  };
  Semver v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may itself contain '-': in "1.0.0+b-1" the hyphen
  // must not start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    for (auto id : split(v.build, '.')) {
      if (!is_identifier(id)) return fail("bad build metadata");
    }
  }
  // The first '-' of what remains starts the pre-release, and later hyphens stay inside it:
  // "1.0.0-rc-1" has the pre-release "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    for (auto id : split(v.pre_release, '.')) {
      if (!is_identifier(id)) return fail("bad pre-release");
      // Numeric pre-release identifiers may not have a leading zero; "0" alone is allowed.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return fail(backquoted(id) + " has a leading zero");
    }
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto problem = number_problem(core[i], *fields[i])) return fail(*problem);
  }
  return v;
}

std::strong_ordering compare(const Semver& a, const Semver& b) {
  // Compares the core numbers before anything else; build metadata is never consulted, so
  // "1.0.0+a" and "1.0.0+b" are equal.
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto left = split(a.pre_release, '.');
  const auto right = split(b.pre_release, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = is_digits(left[i]);
    const bool rn = is_digits(right[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (ln && rn) {
      // Since leading zeros were refused when parsing, the longer digit string is larger: "2"
      // against "10" compares sizes 1 and 2 and gives less.
      c = left[i].size() <=> right[i].size();  // no leading zeros: longer is larger
      if (c == 0) c = left[i] <=> right[i];
    } else if (ln != rn) {
      c = ln ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers rank lower
    } else {
      c = left[i] <=> right[i];
    }
    if (c != 0) return c;
  }
  // When every shared identifier is equal, more identifiers rank higher: "alpha" is below
  // "alpha.1".
  return left.size() <=> right.size();
}

}  // namespace shell
