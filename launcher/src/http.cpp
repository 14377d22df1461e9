// The libcurl client: handle set-up, the three request kinds and the mapping of curl's results
// to HttpError.
#include "src/http.h"

#include "deployment.h"
#include "platform/known_folders.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace app_lib::http {
namespace {

struct CurlFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;

struct UrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

constexpr long max_redirects = 10;
// Chunk size of the write callback: each chunk of a download is one progress event.
constexpr long receive_buffer_bytes = 256 * 1024;

// The host of an absolute URL, lower-cased; nullopt when the text is no URL curl would accept.
std::optional<std::string> host_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::string out(host);
  curl_free(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void set_common(CURL* h, const Options& options, const std::string& url) {
  curl_easy_reset(h);  // keeps the connection cache
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  if (options.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
}

// Whether the head of the final reply arrived: a 3xx head is one curl was about to follow.
bool final_head_arrived(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status != 0 && (status < 300 || status >= 400);
}

HttpError from_curl(CURLcode code, CURL* h, const std::string& url) {
  if (code == CURLE_TOO_MANY_REDIRECTS) return HttpError::redirect(url);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpError::status(url, static_cast<std::uint16_t>(status));
  }
  if (!final_head_arrived(h)) return HttpError::request(url);
  if (code == CURLE_OPERATION_TIMEDOUT) return HttpError::timeout(url);
  return HttpError::body(url);
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Download {
  Sink* sink = nullptr;
  bool opened = false;
  std::optional<platform::OsError> failure = std::nullopt;

  // A failure of the sink aborts the transfer and is kept as the error.
  bool ensure_open() {
    if (opened) return true;
    auto r = sink->open();
    if (!r) {
      failure = r.error();
      return false;
    }
    opened = true;
    return true;
  }
};

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const std::size_t bytes = size * count;
  if (!d.ensure_open()) return CURL_WRITEFUNC_ERROR;
  if (bytes == 0) return 0;
  auto r = d.sink->write({data, bytes});
  if (!r) {
    d.failure = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

}  // namespace

struct Client::Handle {
  Easy easy;
  Options options;
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string vendor_base_url() {
#if defined(EMBERVALE_TEST_HOOKS)
  if (auto url = platform::known_folders::environment_variable("EMBERVALE_TEST_VENDOR_BASE_URL");
      url && !url->empty()) {
    return *url;
  }
#endif
  return std::string(deployment::vendor_base_url);
}

std::string join_url(std::string_view base, std::string_view url) {
  if (url.starts_with("http")) return std::string(url);
  return std::string(base) + std::string(url);
}

Result<std::string> resolve_url(std::string_view base, std::string_view url) {
  std::string joined = join_url(base, url);
  if (url.starts_with("http")) return joined;
  const auto base_host = host_of(std::string(base));
  const auto joined_host = host_of(joined);
  if (!base_host || !joined_host || *base_host != *joined_host) {
    return error::Other{"download url leaves the vendor host: " + joined};
  }
  return joined;
}

Client::Client(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

HttpResult<Client> Client::create(const Options& options) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return HttpError::builder();
  return Client(std::make_unique<Handle>(Handle{std::move(easy), options}));
}

HttpResult<std::string> Client::get_text(const std::string& url) {
  CURL* h = m_handle->easy.get();
  set_common(h, m_handle->options, url);
  std::string body;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return from_curl(code, h, url);
  return body;
}

// Runs the request set up on `h`, collecting the whole body and the status.
static HttpResult<Response> perform_collecting(CURL* h, const std::string& url) {
  Response response;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return from_curl(code, h, url);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

HttpResult<Response> Client::get(const std::string& url) {
  CURL* h = m_handle->easy.get();
  set_common(h, m_handle->options, url);
  return perform_collecting(h, url);
}

Result<void> Client::download(const std::string& url, Sink& sink) {
  CURL* h = m_handle->easy.get();
  set_common(h, m_handle->options, url);
  // The sink is opened in the first write, which comes only after a head below 400.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  Download d{.sink = &sink};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  const CURLcode code = curl_easy_perform(h);
  if (d.failure) return *d.failure;
  if (code != CURLE_OK) return from_curl(code, h, url);
  // An empty body never reaches the write callback.
  if (!d.ensure_open()) return *d.failure;
  return {};
}

HttpResult<Response> Client::post(const std::string& url, std::string_view content_type,
                                  std::string_view body) {
  CURL* h = m_handle->easy.get();
  set_common(h, m_handle->options, url);
  Slist headers(curl_slist_append(nullptr, ("Content-Type: " + std::string(content_type)).c_str()));
  if (!headers) return HttpError::builder();
  // No "Expect: 100-continue" for large bodies: one request, the whole body at once.
  if (curl_slist_append(headers.get(), "Expect:") == nullptr) return HttpError::builder();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform_collecting(h, url);
}

}  // namespace app_lib::http
