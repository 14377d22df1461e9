// The libcurl client: handle set-up, the three request kinds, parallel downloads on a multi
// handle, URL checks and the mapping of curl's results to HttpError.
#include "src/http.h"

#include "deployment.h"
#include "platform/known_folders.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace app_lib::http {
namespace {

namespace curl = common::curl;

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Chunk size of the write callback: each chunk of a download is one progress event.
constexpr long receive_buffer_bytes = 256 * 1024;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool has_user_info(CURLU* u) {
  return curl::part_of(u, CURLUPART_USER) || curl::part_of(u, CURLUPART_PASSWORD) ||
         curl::part_of(u, CURLUPART_OPTIONS);
}

// Scheme, host and port, lower-cased.
std::optional<std::string> origin_of(CURLU* u) {
  auto scheme = curl::part_of(u, CURLUPART_SCHEME);
  auto host = curl::part_of(u, CURLUPART_HOST);
  auto port = curl::part_of(u, CURLUPART_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return lower(*scheme + "://" + *host + ":" + *port);
}

// Sets up one request on a handle that may have served others; false, with nothing to send,
// when `url` is no http or https URL.
bool set_common(CURL* h, const Options& options, const std::string& url, curl::Pace& pace) {
  curl_easy_reset(h);  // keeps the connection cache
  if (!curl::prepare(h, url, options, pace)) return false;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  return true;
}

// Whether the head of the final reply arrived: a 3xx head is one curl was about to follow.
bool final_head_arrived(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status != 0 && (status < 300 || status >= 400);
}

HttpError from_curl(CURLcode code, CURL* h, const std::string& url, const Options& options,
                    const curl::Pace& pace) {
  if (code == CURLE_FILESIZE_EXCEEDED) return HttpError::too_large(url, options.max_body.value_or(0));
  if (code == CURLE_TOO_MANY_REDIRECTS) return HttpError::redirect(url);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpError::status(url, static_cast<std::uint16_t>(status));
  }
  if (!final_head_arrived(h)) return HttpError::request(url);
  if (code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && pace.ended())) {
    return HttpError::timeout(url);
  }
  return HttpError::body(url);
}

struct Collect {
  std::string* body;
  curl::Budget budget;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Collect*>(user);
  if (!c.budget.take(size * count)) return CURL_WRITEFUNC_ERROR;
  c.body->append(data, size * count);
  return size * count;
}

struct Download {
  CURL* handle;
  Sink* sink;
  curl::Budget budget;
  curl::Pace pace;
  bool opened = false;
  std::optional<LauncherError> failure = std::nullopt;

  // A failure of the sink aborts the transfer and is kept as the error.
  bool ensure_open() {
    if (opened) return true;
    auto r = sink->open(curl::declared_length(handle));
    if (!r) {
      failure = r.error();
      return false;
    }
    opened = true;
    return true;
  }
};

// Opens the sink as soon as a 2xx head is complete, so that it judges the declared length before
// a byte of the body arrives.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300 && !d.ensure_open()) return CURL_WRITEFUNC_ERROR;
  }
  return line.size();
}

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const std::size_t bytes = size * count;
  if (!d.ensure_open()) return CURL_WRITEFUNC_ERROR;
  if (bytes == 0) return 0;
  if (!d.budget.take(bytes)) return CURL_WRITEFUNC_ERROR;
  auto r = d.sink->write({data, bytes});
  if (!r) {
    d.failure = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

}  // namespace

struct Client::Handle {
  curl::Easy easy;
  Options options;
};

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
  const std::string joined = join_url(base, url);
  const curl::Url parsed = curl::parse_http_url(joined);
  const auto fetched = parsed ? curl::part_of(parsed.get(), CURLUPART_URL) : std::nullopt;
  const bool absolute = url.starts_with("http");
  if (absolute && !fetched) return error::Other{"download url is not an http or https URL: " + joined};
  if (parsed && has_user_info(parsed.get())) {
    return error::Other{"download url carries user information: " + joined};
  }
  if (absolute) return *fetched;
  const curl::Url base_parsed = curl::parse_http_url(std::string(base));
  const auto base_origin = base_parsed ? origin_of(base_parsed.get()) : std::nullopt;
  const auto joined_origin = parsed ? origin_of(parsed.get()) : std::nullopt;
  if (!fetched || !base_origin || !joined_origin || *base_origin != *joined_origin) {
    return error::Other{"download url leaves the vendor host: " + joined};
  }
  return *fetched;
}

Client::Client(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

HttpResult<Client> Client::create(const Options& options) {
  global_init();
  curl::Easy easy(curl_easy_init());
  if (!easy) return HttpError::builder();
  return Client(std::make_unique<Handle>(Handle{std::move(easy), options}));
}

// Runs the request set up on `h`, collecting the whole body (up to the cap) and the status.
static HttpResult<Response> perform_collecting(CURL* h, const std::string& url, const Options& options,
                                               const curl::Pace& pace) {
  Response response;
  Collect collect{&response.body, curl::Budget{options.max_body}};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  const CURLcode code = curl_easy_perform(h);
  if (collect.budget.exceeded) return HttpError::too_large(url, *options.max_body);
  if (code != CURLE_OK) return from_curl(code, h, url, options, pace);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

// Sets `d.handle` up to stream `url` into `d`'s sink, which is opened at the end of a 2xx head or
// by the first write, which comes only after a head below 400. False as set_common is.
static bool set_download(const Options& options, const std::string& url, Download& d) {
  CURL* h = d.handle;
  if (!set_common(h, options, url, d.pace)) return false;
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is no reply
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  return true;
}

static Result<void> finish_download(CURLcode code, const std::string& url, const Options& options,
                                    Download& d) {
  if (d.failure) return *d.failure;
  if (d.budget.exceeded) return HttpError::too_large(url, *options.max_body);
  if (code != CURLE_OK) return from_curl(code, d.handle, url, options, d.pace);
  // An empty body never reaches the write callback.
  if (!d.ensure_open()) return *d.failure;
  return {};
}

HttpResult<std::string> Client::get_text(const std::string& url) {
  auto response = get(url);
  if (!response) return response.error();
  return std::move(response->body);
}

HttpResult<Response> Client::get(const std::string& url) {
  CURL* h = m_handle->easy.get();
  curl::Pace pace(m_handle->options);
  if (!set_common(h, m_handle->options, url, pace)) return HttpError::request(url);
  return perform_collecting(h, url, m_handle->options, pace);
}

Result<void> Client::download(const std::string& url, Sink& sink) {
  const Options& options = m_handle->options;
  Download d{.handle = m_handle->easy.get(),
             .sink = &sink,
             .budget = curl::Budget{options.max_body},
             .pace = curl::Pace(options)};
  if (!set_download(options, url, d)) return HttpError::request(url);
  const CURLcode code = curl_easy_perform(d.handle);
  return finish_download(code, url, options, d);
}

namespace {

struct MultiFree {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// One running job of download_all, on an easy handle reused from job to job.
struct Slot {
  curl::Easy easy;
  std::size_t index = 0;
  std::string url;
  std::optional<Download> download;  // the running job's, in place while its transfer runs
  bool attached = false;
};

// The multi handle and its slots; detaches every running handle before either goes.
struct Batch {
  std::unique_ptr<CURLM, MultiFree> multi{curl_multi_init()};
  std::vector<Slot> slots;

  ~Batch() {
    for (auto& s : slots) {
      if (s.attached) curl_multi_remove_handle(multi.get(), s.easy.get());
    }
  }
};

}  // namespace

Result<void> download_all(const Options& options, std::size_t count, std::size_t parallel,
                          const std::function<Result<Job>(std::size_t)>& start,
                          const std::function<Result<void>(std::size_t)>& done) {
  global_init();
  Batch batch;
  if (!batch.multi) return HttpError::builder();
  batch.slots.resize(std::min(std::max<std::size_t>(parallel, 1), count));
  for (auto& s : batch.slots) {
    s.easy.reset(curl_easy_init());
    if (!s.easy) return HttpError::builder();
  }

  std::size_t next = 0;
  auto launch = [&](Slot& s) -> Result<void> {
    auto job = start(next);
    if (!job) return job.error();
    s.index = next++;
    s.url = std::move(job->url);
    s.download.emplace(Download{.handle = s.easy.get(),
                                .sink = job->sink,
                                .budget = curl::Budget{options.max_body},
                                .pace = curl::Pace(options)});
    if (!set_download(options, s.url, *s.download)) return HttpError::request(s.url);
    curl_easy_setopt(s.easy.get(), CURLOPT_PRIVATE, &s);
    if (curl_multi_add_handle(batch.multi.get(), s.easy.get()) != CURLM_OK) return HttpError::builder();
    s.attached = true;
    return {};
  };

  std::size_t running = 0;
  for (auto& s : batch.slots) {
    auto launched = launch(s);
    if (!launched) return launched.error();
    ++running;
  }
  while (running > 0) {
    int active = 0;
    if (curl_multi_perform(batch.multi.get(), &active) != CURLM_OK) return HttpError::builder();
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(batch.multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      auto& s = *static_cast<Slot*>(slot);
      const CURLcode code = message->data.result;  // `message` is void once the handle is removed
      curl_multi_remove_handle(batch.multi.get(), s.easy.get());
      s.attached = false;
      --running;
      auto finished = finish_download(code, s.url, options, *s.download);
      if (!finished) return finished.error();
      auto completed = done(s.index);
      if (!completed) return completed.error();
      if (next < count) {
        auto launched = launch(s);
        if (!launched) return launched.error();
        ++running;
      }
    }
    if (running > 0 && curl_multi_poll(batch.multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      return HttpError::builder();
    }
  }
  return {};
}

HttpResult<Response> Client::post(const std::string& url, std::string_view content_type,
                                  std::string_view body) {
  CURL* h = m_handle->easy.get();
  curl::Pace pace(m_handle->options, body.size());
  if (!set_common(h, m_handle->options, url, pace)) return HttpError::request(url);
  Slist headers(curl_slist_append(nullptr, ("Content-Type: " + std::string(content_type)).c_str()));
  if (!headers) return HttpError::builder();
  // No "Expect: 100-continue" for large bodies: one request, the whole body at once.
  if (curl_slist_append(headers.get(), "Expect:") == nullptr) return HttpError::builder();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform_collecting(h, url, m_handle->options, pace);
}

}  // namespace app_lib::http
