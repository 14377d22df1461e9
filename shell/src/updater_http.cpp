// One libcurl easy handle per request.
#include "updater_http.h"

#include "platform/known_folders.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace shell::updater {
namespace {

struct CurlFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

struct Transfer {
  CURL* handle;
  std::uint64_t max_bytes;
  const DownloadWatch& watch;
  HttpResponse response;
  bool started = false;
  bool too_large = false;

  std::optional<std::uint64_t> content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  void start() {
    if (started) return;
    started = true;
    if (watch.started) watch.started(content_length());
  }
};

std::size_t on_data(char* data, std::size_t, std::size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.response.body.size() + size > t.max_bytes) {
    t.too_large = true;
    return 0;  // aborts the transfer
  }
  t.start();
  t.response.body.insert(t.response.body.end(), data, data + size);
  if (t.watch.chunk) t.watch.chunk(size);
  return size;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpResponse> http_get(const std::string& url, const Transport& transport, std::uint64_t max_bytes,
                              std::optional<std::chrono::milliseconds> deadline, const DownloadWatch& watch) {
  init_curl_once();
  CurlHandle curl(curl_easy_init());
  if (!curl) return Error("error sending request for url (" + url + "): libcurl could not be initialised");
  Transfer transfer{curl.get(), max_bytes, watch, {}};
  char error_text[CURL_ERROR_SIZE] = {};
  const char* protocols = transport.https_only ? "https" : "http,https";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (transport.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, platform::known_folders::path_to_utf8(*transport.ca_file).c_str());
  }
  // A stalled server must not hold the one update slot for ever.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  if (deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline->count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  if (transfer.too_large)
    return Error("the response of " + url + " is larger than " + std::to_string(max_bytes) + " bytes");
  if (code != CURLE_OK) {
    const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return Error("error sending request for url (" + url + "): " + reason);
  }
  transfer.start();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace shell::updater
