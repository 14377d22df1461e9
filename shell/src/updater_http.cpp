// One libcurl easy handle per request.
#include "updater_http.h"

#include <curl/curl.h>

namespace shell::updater {
namespace {

namespace curl = common::curl;

// Per-request state handed to the write callback through CURLOPT_WRITEDATA; it lives on http_get's
// stack for the whole transfer.
struct Transfer {
  CURL* handle;
  curl::Budget budget;
  const DownloadWatch& watch;
  HttpResponse response;
  bool started = false;

  void start() {
    // The started callback fires once, either at the first chunk or, for an empty body, after the
    // transfer.
    if (started) return;
    started = true;
    if (watch.started) watch.started(curl::declared_length(handle));
  }
};

// libcurl's write callback; the item size is always 1, so the third argument is the byte count.
std::size_t on_data(char* data, std::size_t, std::size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Over the byte budget the callback returns an error value, which aborts the transfer;
  // `budget.exceeded` then tells that case apart from other errors.
  if (!t.budget.take(size)) return CURL_WRITEFUNC_ERROR;
  t.start();
  t.response.body.insert(t.response.body.end(), data, data + size);
  if (t.watch.chunk) t.watch.chunk(size);
  return size;
}

}  // namespace

Result<HttpResponse> http_get(const std::string& url, const Transport& transport, std::uint64_t max_bytes,
                              std::optional<std::chrono::milliseconds> deadline, const DownloadWatch& watch) {
  const auto failed = [&](std::string_view reason) {
    return Error("error sending request for url (" + url + "): " + std::string(reason));
  };
  curl::global_init();
  curl::Easy easy(curl_easy_init());
  if (!easy) return failed("libcurl could not be initialised");
  CURL* h = easy.get();
  const curl::Options options{.min_rate = transport.min_rate,
                              .total_timeout = deadline,
                              .max_body = max_bytes,
                              .https_only = transport.https_only,
                              .ca_file = transport.ca_file};
  curl::Pace pace(options);
  if (!curl::prepare(h, url, options, pace)) return failed("not an http or https URL");
  Transfer transfer{h, curl::Budget{max_bytes}, watch, {}};
  // The buffer has to outlive curl_easy_perform, since libcurl writes the error text into it
  // during the transfer.
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  // The size check comes before the other errors, so an oversized body always reports the limit.
  if (transfer.budget.exceeded || code == CURLE_FILESIZE_EXCEEDED)
    return Error("the response of " + url + " is larger than " + std::to_string(max_bytes) + " bytes");
  if (code != CURLE_OK) {
    // An abort whose pacing has ended is reported as a timeout with the pace's reason instead of
    // libcurl's abort text.
    if (code == CURLE_ABORTED_BY_CALLBACK && pace.ended())
      return failed("operation timed out: " + *pace.ended());
    // Uses the detailed text libcurl wrote into the buffer when there is one, else the generic
    // text for the code.
    return failed(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  // A successful transfer with an empty body never called on_data, so the started callback is
  // fired here.
  transfer.start();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace shell::updater
