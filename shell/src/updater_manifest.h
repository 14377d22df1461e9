// The self-update manifest: the published version, its date and notes, and the package address
// and signature for this launcher's target.
#pragma once

#include "shell/error.h"
#include "shell/semver.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell::updater {

// Whom the manifest is asked about: "<os>-<arch>", and the installer kind when it is known.
struct TargetName {
  std::string os;
  std::string arch;
  std::optional<std::string> bundle_type;

  [[nodiscard]] std::string target() const { return os + "-" + arch; }
};

struct Release {
  Semver version;
  std::optional<std::string> pub_date;  // RFC 3339, as published
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" filled
// in (an unknown bundle type fills in as nothing).
[[nodiscard]] std::string fill_endpoint(std::string_view endpoint, const Semver& current,
                                        const TargetName& target);

// Reads a manifest body. The package is the `platforms` entry named "<os>-<arch>", else
// "<os>-<arch>-<bundle type>", else, without `platforms`, the top-level `url` and `signature`.
// Fails with "Could not fetch a valid release JSON from the remote" for a body that is not such
// an object, "invalid value for `pub_date`: <reason>", a missing `url` or `signature`, or a
// target absent from `platforms`.
[[nodiscard]] Result<Release> parse_release(std::string_view body, const TargetName& target);

}  // namespace shell::updater
