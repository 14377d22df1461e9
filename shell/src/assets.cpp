// Lookup, decompression and media types of the embedded assets.
#include "shell/assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace shell {
namespace {

// Gives the value of one hex digit in either case, for example 'B' gives 11, and -1 for any other
// character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" that does not start two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // This needs two characters after the "%". So "%2" at the end and "%zz" are copied as they
    // are.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%41" gives hi 4 and lo 1, so 4*16+1 = 65, which is 'A'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A dot counts only in the last segment. "/dir.v2/file" has no extension, and "/app.JS" gives
// "JS", with the case kept.
std::string_view extension(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

bool starts_with(std::span<const std::uint8_t> content, std::string_view magic) {
  return content.size() >= magic.size() && std::memcmp(content.data(), magic.data(), magic.size()) == 0;
}

struct ByExtension {
  std::string_view extension;
  std::string_view mime;
};

// JavaScript must be text/javascript: WebKit refuses module scripts of other types.
constexpr std::array<ByExtension, 13> by_extension{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain"},
}};

}  // namespace

AssetStore::AssetStore(std::span<const Asset> table, std::vector<std::string> script_hashes)
    : m_table(table), m_script_hashes(std::move(script_hashes)) {}

const Asset* AssetStore::find(std::string_view key) const {
  // The binary search depends on the table being sorted by key, as the constructor requires.
  const auto it = std::lower_bound(m_table.begin(), m_table.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.key < k; });
  return it != m_table.end() && it->key == key ? &*it : nullptr;
}

Result<ServedAsset> AssetStore::serve(std::string_view request_path) const {
  std::string_view path = request_path;
  // Only one trailing slash is removed, so "/docs/" becomes "/docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key = percent_decode(path);
  if (!key.empty() && key.front() != '/') key.insert(key.begin(), '/');

  const Asset* hit = nullptr;
  // An empty key, from "/" or "", skips the candidates and goes straight to the start page.
  // "/docs" tries "/docs", then "/docs.html", then "/docs/index.html".
  if (!key.empty()) {
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
      if ((hit = find(candidate)) != nullptr) break;
    }
  }
  // Any unmatched path falls back here, so the not-found error comes only when "/index.html"
  // itself is missing.
  if (hit == nullptr) hit = find("/index.html");
  if (hit == nullptr) return Error("asset not found: " + std::string(request_path));

  auto body = decompress(*hit);
  if (!body) return body.error();
  // The media type comes from the matched key, not the request, so a fallback is served as
  // text/html.
  const std::string_view mime = mime_type(hit->key, *body);
  return ServedAsset(std::string(hit->key), mime, std::move(*body));
}

Result<std::vector<std::uint8_t>> decompress(const Asset& asset) {
  // The buffer is exactly the table's size, so a longer stream fails the decode and a shorter one
  // fails the size check.
  std::vector<std::uint8_t> out(asset.size);
  std::size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded, out.data());
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return Error("asset " + std::string(asset.key) + " is not a valid brotli stream of " +
                 std::to_string(asset.size) + " bytes");
  }
  return out;
}

std::string_view mime_type(std::string_view key, std::span<const std::uint8_t> content) {
  const std::string_view ext = extension(key);
  for (const auto& entry : by_extension) {
    // Key characters are lowercased before comparing with the lowercase table. Lengths must match,
    // so "js" never matches "json", and an empty extension matches nothing.
    if (std::equal(ext.begin(), ext.end(), entry.extension.begin(), entry.extension.end(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
      return entry.mime;
    }
  }
  // Content is sniffed only when no extension matched.
  if (starts_with(content, "wOF2")) return "font/woff2";
  if (starts_with(content, "wOFF")) return "font/woff";
  return "application/octet-stream";
}

std::string script_hash(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
  // This holds the base64 of the largest digest plus the NUL that EVP_EncodeBlock writes. The
  // returned n excludes the NUL. SHA-256's 32 bytes give 44 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  const int n = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(n)) +
         "'";
}

}  // namespace shell
