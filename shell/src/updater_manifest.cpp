// Reading the self-update manifest with the strict JSON reader.
#include "updater_manifest.h"

#include "common/log.h"
#include "common/strict_json.h"

#include <array>
#include <charconv>

namespace shell::updater {
namespace {

namespace cj = common::json;

// The same fixed text is also returned when an update endpoint answers with a non-2xx status.
constexpr std::string_view not_a_release = "Could not fetch a valid release JSON from the remote";

// The page sees one fixed text; the log keeps what was wrong.
Error invalid_release(const std::string& detail) {
  static const auto log = common::log::get("shell::updater");
  log->warn("update manifest: {}", detail);
  return Error(std::string(not_a_release));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the token is not
  // expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Two to four digits at `at`, or nothing when they are not all digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Asks for `count` characters past `at`; a text too short gives nothing rather than reading
  // beyond it.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  const auto* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + count, value);
  // from_chars accepts a leading '-' for int, so a sign in the first place is rejected explicitly;
  // " -5" style input never passes as two digits.
  if (ec != std::errc{} || end != first + count || *first == '-' || *first == '+') return std::nullopt;
  return value;
}

int days_in_month(int year, int month) {
  constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 is a leap year only when it is also divisible by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must already be within 1..12, as the caller checks before calling.
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", else the reason it is not.
std::optional<std::string> rfc3339_problem(std::string_view t) {
  const auto year = digits(t, 0, 4);
  const auto month = digits(t, 5, 2);
  const auto day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2);
  const auto minute = digits(t, 14, 2);
  const auto second = digits(t, 17, 2);
  // All six numbers were found, which needs at least 19 characters, so the separators up to index
  // 16 can be read.
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
    return "expected an RFC 3339 date and time such as 2025-01-31T12:00:00Z";
  }
  if (*month < 1 || *month > 12) return "month out of range";
  if (*day < 1 || *day > days_in_month(*year, *month)) return "day out of range";
  // A second of 60 is allowed, for a leap second.
  if (*hour > 23 || *minute > 59 || *second > 60) return "time out of range";
  std::size_t at = 19;
  // The fraction after the seconds is optional but needs at least one digit; any number of digits
  // is accepted.
  if (at < t.size() && t[at] == '.') {
    const std::size_t first = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == first) return "missing digits after the decimal point";
  }
  if (at == t.size()) return "missing the time zone offset";
  // A 'Z' offset has to be the last character.
  if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return std::nullopt;
  if (t[at] == '+' || t[at] == '-') {
    const auto oh = digits(t, at + 1, 2);
    const auto om = digits(t, at + 4, 2);
    // An offset such as "+05:30" starting at 19 uses characters 19 to 24, so the text must be
    // exactly 25 long.
    if (oh && om && t[at + 3] == ':' && at + 6 == t.size()) {
      if (*oh > 23 || *om > 59) return "time zone offset out of range";
      return std::nullopt;
    }
  }
  return "bad time zone offset";
}

struct Package {
  // Both parts are optional here, so the top level and a platform entry may each lack them; their
  // presence is checked once the package is chosen.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

Result<Package> read_package(const cj::Value& v) {
  static constexpr std::array<cj::FieldSpec, 2> fields{{{"url", {}, false}, {"signature", {}, false}}};
  auto record = cj::Record::open(v, "package", fields, 0);
  // A malformed package is reported with the reader's path to the bad field.
  if (!record) return Error(record.error().describe_with_path());
  auto url = record->optional_field("url", cj::read_string);
  if (!url) return Error(url.error().describe_with_path());
  auto signature = record->optional_field("signature", cj::read_string);
  if (!signature) return Error(signature.error().describe_with_path());
  return Package{std::move(*url), std::move(*signature)};
}

// The entry named by the target, else by the target with its bundle type.
Result<Package> pick_platform(const cj::Value& platforms, const TargetName& target) {
  // The platforms value must be a JSON object.
  const auto* members = std::get_if<cj::Object>(&platforms.data());
  if (members == nullptr) return invalid_release("`platforms` is not an object");
  // Names are tried in order: the plain target T first and, when a bundle type b is set, then
  // "T-b".
  std::vector<std::string> names{target.target()};
  if (target.bundle_type) names.push_back(target.target() + "-" + *target.bundle_type);
  for (const auto& name : names) {
    for (const auto& [key, value] : *members) {
      if (key != name) continue;
      auto package = read_package(value);
      // A matching but malformed entry fails at once, without trying the next name.
      if (!package) return invalid_release("platforms." + name + ": " + package.error().text());
      return package;
    }
  }
  // A missing target is reported in full instead of the fixed text.
  return Error("the target `" + target.target() +
               "` is missing from the `platforms` object of the update manifest");
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, const Semver& current, const TargetName& target) {
  std::string url(endpoint);
  replace_all(url, "{{current_version}}", current.text());
  // The {{target}} placeholder takes only the operating-system part of the target.
  replace_all(url, "{{target}}", target.os);
  replace_all(url, "{{arch}}", target.arch);
  // Without a bundle type the placeholder is replaced by nothing.
  replace_all(url, "{{bundle_type}}", target.bundle_type.value_or(""));
  return url;
}

Result<Release> parse_release(std::string_view body, const TargetName& target) {
  const auto invalid = invalid_release;
  auto root = cj::parse(body);
  if (!root) return invalid(root.error().describe());
  static constexpr std::array<cj::FieldSpec, 6> fields{{{"version"},
                                                        {"notes", {}, false},
                                                        {"pub_date", {}, false},
                                                        {"platforms", {}, false},
                                                        {"url", {}, false},
                                                        {"signature", {}, false}}};
  auto record = cj::Record::open(*root, "release", fields, 1);
  // The root must be a JSON object even when the record itself opened.
  if (!record || !std::holds_alternative<cj::Object>(root->data()))
    return invalid(record ? "not an object" : record.error().describe_with_path());
  auto version_text = record->field("version", cj::read_string);
  if (!version_text) return invalid(version_text.error().describe_with_path());
  auto notes = record->optional_field("notes", cj::read_string);
  if (!notes) return invalid(notes.error().describe_with_path());
  auto pub_date = record->optional_field("pub_date", cj::read_string);
  if (!pub_date) return invalid(pub_date.error().describe_with_path());
  // The top-level url and signature are read from the root too, and serve when there is no
  // platforms entry.
  auto top = read_package(*root);
  if (!top) return invalid(top.error().text());

  // Tags are often written "v1.2.3".
  std::string_view bare = *version_text;
  // Strips only one leading 'v': "v1.2.3" becomes "1.2.3" while "vv1.2.3" still fails to parse.
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto version = parse_semver(bare);
  // A bad version, date or missing url or signature is reported in full rather than as the fixed
  // text.
  if (!version) return version.error();
  if (*pub_date) {
    if (auto problem = rfc3339_problem(**pub_date)) return Error("invalid value for `pub_date`: " + *problem);
  }

  Package package = std::move(*top);
  // A platforms field set to null counts as absent.
  if (const cj::Value* platforms = record->get("platforms"); platforms != nullptr && !platforms->is_null()) {
    auto picked = pick_platform(*platforms, target);
    if (!picked) return picked.error();
    package = std::move(*picked);
  }
  if (!package.url) return Error("the `url` field was not set on the updater response");
  if (!package.signature) return Error("the `signature` field was not set on the updater response");
  return Release{std::move(*version), std::move(*pub_date), std::move(*notes), std::move(*package.url),
                 std::move(*package.signature)};
}

}  // namespace shell::updater
