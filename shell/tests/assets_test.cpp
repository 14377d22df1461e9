// The asset table that the build step generates from the probe page, its lookup, media types,
// brotli streams and script hashes.
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace shell_test {
// The probe-page store is declared here and defined elsewhere in the test target. The round-trip
// test below checks it against the files under PROBE_PAGE_DIR.
shell::AssetStore probe_assets();
}

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Every request in this table must be served, because an unmatched path falls back to the start
// page instead of failing. Percent escapes, including an encoded slash, are decoded before lookup,
// and a trailing slash is dropped. Matching is case-sensitive, dot segments never escape to
// outside keys, and a malformed escape falls back like any other miss.
TEST(Assets, LookupFallsBackToTheStartPage) {
  const auto store = shell_test::probe_assets();
  struct Case {
    std::string_view request, key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/settings", "/index.html"},
      {"/settings/", "/index.html"},
      {"/missing.js", "/index.html"},
      {"/assets/probe.css", "/assets/probe.css"},
      {"assets/probe.css", "/assets/probe.css"},
      {"/assets/%70robe.css", "/assets/probe.css"},
      {"/assets%2Fprobe.css", "/assets/probe.css"},
      {"/assets/probe.css/", "/assets/probe.css"},
      {"/ASSETS/probe.css", "/index.html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/assets/probe.css%", "/index.html"},
      {"/assets/probe.css%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = store.serve(c.request);
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_EQ(served->key(), c.key);
  }
}

// An extension is matched without regard to case and only on the last path component, so
// "/dir.js/file" gets no script type. A key with no extension is typed by sniffing the bytes,
// which here start with the woff2 signature. A ".bin" name holding plain text gets the generic
// binary type.
TEST(Assets, MediaTypesByExtensionThenByContent) {
  const auto woff2 = bytes_of(std::string("wOF2\0\1", 6));
  const auto plain = bytes_of("plain");
  struct Case {
    std::string_view key;
    const std::vector<std::uint8_t>& content;
    std::string_view mime;
  };
  const Case cases[] = {
      {"/index.html", plain, "text/html"},
      {"/assets/index-abc.css", plain, "text/css"},
      {"/assets/index-abc.js", plain, "text/javascript"},
      {"/assets/INDEX.JS", plain, "text/javascript"},
      {"/favicon.svg", plain, "image/svg+xml"},
      {"/manifest.json", plain, "application/json"},
      {"/fonts/Geist-Variable.woff2", woff2, "font/woff2"},
      {"/fonts/no-extension", woff2, "font/woff2"},
      {"/fonts/renamed.bin", plain, "application/octet-stream"},
      {"/dir.js/file", plain, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(shell::mime_type(c.key, c.content), c.mime);
  }
  const auto store = shell_test::probe_assets();
  EXPECT_EQ(store.serve("/fonts/probe.woff2").value().mime(), "font/woff2");
  EXPECT_EQ(store.serve("/assets/probe.js").value().mime(), "text/javascript");
}

// Each file under the probe directory must have an entry keyed "/" plus its relative path with
// forward slashes. The stored size must equal the file length, and decompression must give back
// the exact bytes. Comparing the entry count with the file count shows that the table holds
// nothing beyond the page, and the table must be in ascending key order.
TEST(Assets, EveryFileOfThePageRoundTripsThroughItsStream) {
  const auto store = shell_test::probe_assets();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(PROBE_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + entry.path().lexically_relative(PROBE_PAGE_DIR).generic_string();
    SCOPED_TRACE(key);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
    const shell::Asset* asset = store.find(key);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->size, expected.size());
    EXPECT_EQ(shell::decompress(*asset).value(), expected);
  }
  EXPECT_EQ(store.entries().size(), files);
  EXPECT_TRUE(std::is_sorted(store.entries().begin(), store.entries().end(),
                             [](const shell::Asset& a, const shell::Asset& b) { return a.key < b.key; }));
}

TEST(Assets, CorruptStreamsAndAMissingStartPageAreErrors) {
  static constexpr std::uint8_t garbage[] = {1, 2, 3, 4, 5};
  // An empty brotli stream: one byte that decodes to nothing.
  static constexpr std::uint8_t empty_stream[] = {0x06};
  // The third field is the decompressed size that error texts quote. The one-byte empty stream
  // decodes to nothing while its entry claims 3 bytes, and it is rejected just like the garbage
  // bytes.
  static const shell::Asset table[] = {
      {"/a.js", garbage, 5},
      {"/b.css", empty_stream, 3},
  };
  const shell::AssetStore store(table, {});
  EXPECT_EQ(shell::decompress(table[0]).error().text(),
            "asset /a.js is not a valid brotli stream of 5 bytes");
  EXPECT_EQ(shell::decompress(table[1]).error().text(),
            "asset /b.css is not a valid brotli stream of 3 bytes");
  // Without "/index.html" in the table, the fallback has nothing to land on, and the error names
  // the original request. Serving a listed key decompresses it, so a corrupt stream comes back as
  // the same error that decompress gives.
  EXPECT_EQ(store.serve("/settings").error().text(), "asset not found: /settings");
  EXPECT_EQ(store.serve("/a.js").error().text(), "asset /a.js is not a valid brotli stream of 5 bytes");
  EXPECT_EQ(shell::AssetStore().serve("/").error().text(), "asset not found: /");
}

TEST(Assets, ScriptHashIsTheBase64Sha256OfTheDecompressedScript) {
  // The empty script gives the hash of empty input. Every hash is quoted and tagged: 8 characters
  // for "'sha256-", 44 for the base64 of 32 bytes and 1 for the closing quote, 53 in all.
  EXPECT_EQ(shell::script_hash({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const auto store = shell_test::probe_assets();
  const auto script = shell::decompress(*store.find("/assets/probe.js")).value();
  ASSERT_EQ(store.script_hashes().size(), 1u);
  EXPECT_EQ(store.script_hashes()[0], shell::script_hash(script));
  EXPECT_EQ(store.script_hashes()[0].size(), 53u);
}

}  // namespace
