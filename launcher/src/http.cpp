// The libcurl client: handle set-up, the three request kinds, parallel downloads on a multi
// handle, URL checks and the mapping of curl's results to HttpError.
#include "src/http.h"

#include "deployment.h"
#include "platform/known_folders.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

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

using Url = std::unique_ptr<CURLU, UrlFree>;

// `url` parsed, or nullptr when it is no URL libcurl would accept.
Url parse_url(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// One part of a parsed URL (ports filled in from the scheme), or nullopt when it has none.
std::optional<std::string> part_of(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool has_user_info(CURLU* u) {
  return part_of(u, CURLUPART_USER) || part_of(u, CURLUPART_PASSWORD) || part_of(u, CURLUPART_OPTIONS);
}

// Scheme, host and port, lower-cased.
std::optional<std::string> origin_of(CURLU* u) {
  auto scheme = part_of(u, CURLUPART_SCHEME);
  auto host = part_of(u, CURLUPART_HOST);
  auto port = part_of(u, CURLUPART_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return lower(*scheme + "://" + *host + ":" + *port);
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
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.min_rate));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  if (options.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  }
  if (options.max_body) {
    // Refuses a declared length past the cap before the body; the body is counted as well.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_body));
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
}

// Whether the head of the final reply arrived: a 3xx head is one curl was about to follow.
bool final_head_arrived(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status != 0 && (status < 300 || status >= 400);
}

HttpError from_curl(CURLcode code, CURL* h, const std::string& url, const Options& options) {
  if (code == CURLE_FILESIZE_EXCEEDED) return HttpError::too_large(url, options.max_body.value_or(0));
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

// Bytes of a body counted against the cap.
struct Budget {
  std::optional<std::uint64_t> cap;
  std::uint64_t received = 0;
  bool exceeded = false;

  bool take(std::size_t bytes) {
    if (cap && bytes > *cap - received) {
      exceeded = true;
      return false;
    }
    received += bytes;
    return true;
  }
};

struct Collect {
  std::string* body;
  Budget budget;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Collect*>(user);
  if (!c.budget.take(size * count)) return CURL_WRITEFUNC_ERROR;
  c.body->append(data, size * count);
  return size * count;
}

struct Download {
  Sink* sink = nullptr;
  Budget budget = {};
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
  const Url parsed = parse_url(joined);
  if (parsed && has_user_info(parsed.get())) {
    return error::Other{"download url carries user information: " + joined};
  }
  if (url.starts_with("http")) return joined;
  const Url base_parsed = parse_url(std::string(base));
  const auto base_origin = base_parsed ? origin_of(base_parsed.get()) : std::nullopt;
  const auto joined_origin = parsed ? origin_of(parsed.get()) : std::nullopt;
  if (!base_origin || !joined_origin || *base_origin != *joined_origin) {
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

// Runs the request set up on `h`, collecting the whole body (up to the cap) and the status.
static HttpResult<Response> perform_collecting(CURL* h, const std::string& url, const Options& options) {
  Response response;
  Collect collect{&response.body, Budget{options.max_body}};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  const CURLcode code = curl_easy_perform(h);
  if (collect.budget.exceeded) return HttpError::too_large(url, *options.max_body);
  if (code != CURLE_OK) return from_curl(code, h, url, options);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

// Sets `h` up to stream `url` into `d`. The sink is opened in the first write, which comes only
// after a head below 400.
static void set_download(CURL* h, const Options& options, const std::string& url, Download& d) {
  set_common(h, options, url);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
}

static Result<void> finish_download(CURLcode code, CURL* h, const std::string& url, const Options& options,
                                    Download& d) {
  if (d.failure) return *d.failure;
  if (d.budget.exceeded) return HttpError::too_large(url, *options.max_body);
  if (code != CURLE_OK) return from_curl(code, h, url, options);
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
  set_common(h, m_handle->options, url);
  return perform_collecting(h, url, m_handle->options);
}

Result<void> Client::download(const std::string& url, Sink& sink) {
  CURL* h = m_handle->easy.get();
  const Options& options = m_handle->options;
  Download d{.sink = &sink, .budget = Budget{options.max_body}};
  set_download(h, options, url, d);
  const CURLcode code = curl_easy_perform(h);
  return finish_download(code, h, url, options, d);
}

namespace {

struct MultiFree {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// One running job of download_all, on an easy handle reused from job to job.
struct Slot {
  Easy easy;
  std::size_t index = 0;
  std::string url;
  Download download;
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
    s.download = Download{.sink = job->sink, .budget = Budget{options.max_body}};
    set_download(s.easy.get(), options, s.url, s.download);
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
      auto finished = finish_download(code, s.easy.get(), s.url, options, s.download);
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
  set_common(h, m_handle->options, url);
  Slist headers(curl_slist_append(nullptr, ("Content-Type: " + std::string(content_type)).c_str()));
  if (!headers) return HttpError::builder();
  // No "Expect: 100-continue" for large bodies: one request, the whole body at once.
  if (curl_slist_append(headers.get(), "Expect:") == nullptr) return HttpError::builder();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform_collecting(h, url, m_handle->options);
}

}  // namespace app_lib::http
