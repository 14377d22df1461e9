// The published client manifest: the records ClientManifest and ManifestFile, read strictly and
// written with their keys in field order, and its download; and the published news feed.
#pragma once

#include "src/command.h"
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
[[nodiscard]] common::json::Result<std::vector<ManifestFile>> read_manifest_files(
    const common::json::Value& v);
[[nodiscard]] common::json::Result<ClientManifest> read_manifest(const common::json::Value& v);

[[nodiscard]] common::json::Ordered to_json(const ManifestFile& file);
[[nodiscard]] common::json::Ordered to_json(const ClientManifest& manifest);

// Two-space indentation, no newline after the closing brace.
[[nodiscard]] std::string pretty(const ClientManifest& manifest);

// The cap of the news feed, far above what a real one reaches (the manifest has the document cap
// of common::curl).
inline constexpr std::uint64_t news_cap_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t news_items_shown = 200;

// GET <base_url>/embervale/manifest.json on a fresh client, the whole body whatever the status,
// within the document deadline and cap.
[[nodiscard]] http::HttpResult<ClientManifest> fetch_manifest(std::string_view base_url);

// One news item; all four texts are required and kept verbatim.
struct NewsItem {
  std::string id;
  std::string date;  // display text, not parsed
  std::string title;
  std::string body;
};

// The news document: its items in published order, repeated ids included.
struct NewsFeed {
  std::vector<NewsItem> items;  // absent reads as empty
};

// Strict readers, as for the manifest: any bad item fails the whole feed.
[[nodiscard]] common::json::Result<NewsItem> read_news_item(const common::json::Value& v);
[[nodiscard]] common::json::Result<NewsFeed> read_news_feed(const common::json::Value& v);

[[nodiscard]] common::json::Ordered to_json(const NewsFeed& feed);

// GET <base_url>/embervale/news.json on a fresh client, the whole body whatever the status,
// within the document deadline and news_cap_bytes; the first news_items_shown items.
[[nodiscard]] http::HttpResult<NewsFeed> fetch_news(std::string_view base_url);

// The command: the feed of the vendor host, or the HTTP client's text.
// fetch_manifest: the published manifest, or the HTTP client's text.
[[nodiscard]] shell::Outcome fetch_manifest_command(const shell::AppHandle& app, const CommandArgs& args);
[[nodiscard]] shell::Outcome fetch_news_command(const shell::AppHandle& app, const CommandArgs& args);

}  // namespace app_lib::manifest
