// The published client manifest: the records ClientManifest and ManifestFile, read strictly and
// written with their keys in field order, and its download.
#pragma once

#include "src/http.h"

#include "common/json_write.h"
#include "common/strict_json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace app_lib::manifest {

// One file of the client, relative to the game folder with "/" separators.
struct ManifestFile {
  std::string path;
  std::string sha256;  // 64 lower-case hexadecimal characters as published
  std::uint64_t size = 0;
  std::string url;  // absolute when it begins with "http", else appended to the vendor base URL
};

// One published release of the client.
struct ClientManifest {
  std::string client_version;
  std::string released_at;
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::vector<ManifestFile> files;            // absent reads as empty
  std::vector<std::string> managed_prefixes;  // absent reads as empty
};

// Strict readers: object or array form; unknown keys skipped; a known key twice, a missing
// required key or a wrong type (null included) is an error.
[[nodiscard]] common::json::Result<ManifestFile> read_manifest_file(const common::json::Value& v);
[[nodiscard]] common::json::Result<std::vector<ManifestFile>> read_manifest_files(const common::json::Value& v);
[[nodiscard]] common::json::Result<ClientManifest> read_manifest(const common::json::Value& v);

[[nodiscard]] common::json::Ordered to_json(const ManifestFile& file);
[[nodiscard]] common::json::Ordered to_json(const ClientManifest& manifest);

// Two-space indentation, no newline after the closing brace.
[[nodiscard]] std::string pretty(const ClientManifest& manifest);

// GET <base_url>/embervale/manifest.json on a fresh client, the whole body whatever the status.
[[nodiscard]] http::HttpResult<ClientManifest> fetch_manifest(std::string_view base_url);

}  // namespace app_lib::manifest
