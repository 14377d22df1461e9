// The embedded front end: a sorted table of brotli streams, the lookup that maps a request path
// to an asset (with the start page as the fall-back), media types and the script hashes.
#pragma once

#include "shell/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One generated table entry; all of it has static storage.
struct Asset {
  std::string_view key;                  // "/" + the path inside the build output
  std::span<const std::uint8_t> brotli;  // one complete brotli stream
  std::size_t size;                      // decompressed bytes
};

class ServedAsset {
 public:
  ServedAsset(std::string key, std::string_view mime, std::vector<std::uint8_t> body)
      : m_key(std::move(key)), m_mime(mime), m_body(std::move(body)) {}

  [[nodiscard]] const std::string& key() const { return m_key; }
  [[nodiscard]] std::string_view mime() const { return m_mime; }
  [[nodiscard]] const std::vector<std::uint8_t>& body() const { return m_body; }
  [[nodiscard]] std::vector<std::uint8_t> take_body() { return std::move(m_body); }

 private:
  std::string m_key;
  std::string_view m_mime;
  std::vector<std::uint8_t> m_body;
};

class AssetStore {
 public:
  AssetStore() = default;
  // `table` must be sorted by key and outlive the store. `script_hashes` are CSP source
  // expressions ("'sha256-<base64>'") of the script assets; nothing applies them.
  AssetStore(std::span<const Asset> table, std::vector<std::string> script_hashes);

  // The entry with exactly this key, or nullptr.
  [[nodiscard]] const Asset* find(std::string_view key) const;

  // Answers a request path: one trailing "/" removed, percent-escapes decoded, then the key, the
  // key + ".html", the key + "/index.html" and last "/index.html". Fails with
  // "asset not found: <path>" only when even the start page is missing, or when a stream is
  // corrupt. Decompresses on every call; nothing touches the disk.
  [[nodiscard]] Result<ServedAsset> serve(std::string_view request_path) const;

  [[nodiscard]] std::span<const Asset> entries() const { return m_table; }
  [[nodiscard]] const std::vector<std::string>& script_hashes() const { return m_script_hashes; }

 private:
  std::span<const Asset> m_table;
  std::vector<std::string> m_script_hashes;
};

// The asset's bytes; fails on a corrupt stream or a size that differs from the table's.
[[nodiscard]] Result<std::vector<std::uint8_t>> decompress(const Asset& asset);

// By extension (html, css, js as text/javascript, svg, json, png, ico, ...), else by content
// (the "wOF2" signature is font/woff2), else application/octet-stream.
[[nodiscard]] std::string_view mime_type(std::string_view key, std::span<const std::uint8_t> content);

// "'sha256-<base64 of the SHA-256 of bytes>'", the source expression of a policy.
[[nodiscard]] std::string script_hash(std::span<const std::uint8_t> bytes);

}  // namespace shell
