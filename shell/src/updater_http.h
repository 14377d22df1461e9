// HTTP for the self-update: the manifest as text and the package as bytes, on the shared libcurl
// layer (certificate checks on, redirects followed, the minimum rate).
#pragma once

#include "shell/error.h"

#include "common/curl.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell::updater {

struct Transport {
  // Only https, redirects included; otherwise http is allowed too (loopback test endpoints).
  bool https_only = true;
  // Certificates are checked against this file instead of the system's store (tests).
  std::optional<std::filesystem::path> ca_file;
  common::curl::MinimumRate min_rate = {};
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Called on the fetching thread: once with the announced length before the first chunk (or at
// the end when the body is empty), then once per received chunk.
struct DownloadWatch {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
};

// GETs `url` whatever the status, keeping at most `max_bytes` of body, within `deadline` when
// one is given; a transfer below the transport's minimum rate ends. Fails with "error sending
// request for url (<url>): <reason>" when no complete response arrived (also when `url` is no
// http or https URL, with nothing sent), and with "the response of <url> is larger than <n>
// bytes".
[[nodiscard]] Result<HttpResponse> http_get(const std::string& url, const Transport& transport,
                                            std::uint64_t max_bytes,
                                            std::optional<std::chrono::milliseconds> deadline,
                                            const DownloadWatch& watch = {});

}  // namespace shell::updater
