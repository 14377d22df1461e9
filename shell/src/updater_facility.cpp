// The updater facility's work, on the application's task pool.
#include "updater_facility.h"

#include "updater_signature.h"

#include "platform/known_folders.h"
#include "platform/self_update.h"

#include "common/json_write.h"
#include "common/log.h"

#include <algorithm>

namespace shell::updater {
namespace {

namespace cj = common::json;

// Looked up once, on first use; later calls return the same logger.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = common::log::get("shell::updater");
  return logger;
}

std::string progress_event(std::string_view name, cj::Ordered data) {
  cj::Ordered event{{"event", name}};
  // Data that is null is left out, so the "Finished" event is just {"event":"Finished"}.
  if (!data.is_null()) event["data"] = std::move(data);
  return cj::dump(event);
}

}  // namespace

Settings settings_for(const AppConfig& config) {
  const auto target = platform::self_update::current_target();
  Settings s;
  s.endpoints = config.updater.endpoints;
  s.pubkey = config.updater.pubkey;
  s.current_version = config.version;
  s.target = TargetName{target.os, target.arch, target.bundle_type};
  // all_of over an empty list would be true, so with no endpoints https_only is false; otherwise
  // one http endpoint allows http for the manifest and the package alike.
  s.transport.https_only =
      !s.endpoints.empty() && std::all_of(s.endpoints.begin(), s.endpoints.end(),
                                          [](const std::string& e) { return e.starts_with("https://"); });
  return s;
}

Result<std::optional<Release>> Updater::fetch_release() const {
  if (m_settings.endpoints.empty()) return Error("no update endpoint is configured");
  // Keeps the error of the most recent failed endpoint, which is what is returned when none of
  // them gives a valid manifest.
  Error last;
  // The first endpoint that answers with a valid manifest decides.
  for (const auto& endpoint : m_settings.endpoints) {
    const std::string url = fill_endpoint(endpoint, m_settings.current_version, m_settings.target);
    auto response = http_get(url, m_settings.transport, common::curl::document_cap_bytes,
                             common::curl::document_deadline);
    if (!response) {
      last = response.error();
      continue;
    }
    // Any status outside 2xx counts as a failed endpoint and moves on to the next one.
    if (response->status < 200 || response->status > 299) {
      log()->warn("update endpoint {} answered HTTP {}", url, response->status);
      last = Error("Could not fetch a valid release JSON from the remote");
      continue;
    }
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto release = parse_release(body, m_settings.target);
    if (!release) {
      last = release.error();
      continue;
    }
    // A valid manifest ends the search even when it is not newer: a release equal to or below the
    // current version, such as 1.2.0-rc against 1.2.0, gives an empty result rather than trying
    // later endpoints.
    if (compare(release->version, m_settings.current_version) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  return last;
}

void Updater::check(Reply reply) {
  m_app.tasks().post_answering(std::move(reply), [self = shared_from_this()](Reply& answer) {
    auto release = self->fetch_release();
    if (!release) {
      log()->error("update check failed: {}", release.error().text());
      return answer.reject(release.error().text());
    }
    {
      std::lock_guard lock(self->m_mutex);
      // Every successful check replaces the kept release, including with nothing, so install after
      // a check that found nothing is refused; a failed check leaves the previous one in place.
      self->m_found = *release;
    }
    if (!*release) return answer.resolve("null");
    const Release& r = **release;
    log()->info("update {} is published (this is {})", r.version.text(),
                self->m_settings.current_version.text());
    answer.resolve(cj::dump(cj::Ordered{
        {"version", r.version.text()}, {"date", cj::or_null(r.pub_date)}, {"body", cj::or_null(r.notes)}}));
  });
}

void Updater::download_and_install(std::string event, Reply reply) {
  std::optional<Release> release;
  {
    std::lock_guard lock(m_mutex);
    // The release is copied under the lock, so a check finishing meanwhile cannot change the one
    // being installed.
    release = m_found;
  }
  if (!release) return reply.reject("no update to install: the last check found none");
  // exchange sets the flag and returns its old value in one step, so of two concurrent calls only
  // one passes.
  if (m_installing.exchange(true)) return reply.reject("update already in progress");
  const bool posted = m_app.tasks().post_answering(
      std::move(reply),
      [self = shared_from_this(), release = std::move(*release), event = std::move(event)](Reply& answer) {
        auto installed = self->install(release, event);
        // The flag is cleared before answering, so a caller may retry as soon as it sees the
        // answer.
        self->m_installing = false;
        if (!installed) {
          log()->error("update {} not installed: {}", release.version.text(), installed.error().text());
          return answer.reject(installed.error().text());
        }
        log()->info("update {} installed", release.version.text());
        answer.resolve("null");
      });
  // When the task could not be posted, the flag is cleared here, since no task will clear it.
  if (!posted) m_installing = false;
}

Result<void> Updater::install(const Release& release, const std::string& event) const {
  // The key is decoded before any download, so a bad configured key fails without network traffic.
  auto key = decode_public_key(m_settings.pubkey);
  if (!key) return key.error();
  // The callbacks capture this frame by reference; that holds because http_get returns only after
  // the transfer has ended.
  const DownloadWatch watch{
      [&](std::optional<std::uint64_t> length) {
        m_app.emit(event, progress_event("Started", {{"contentLength", cj::or_null(length)}}));
      },
      [&](std::uint64_t chunk) {
        m_app.emit(event, progress_event("Progress", {{"chunkLength", chunk}}));
      }};
  auto response =
      http_get(release.url, m_settings.transport, common::curl::package_cap_bytes, std::nullopt, watch);
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299)
    return Error("the update download answered HTTP " + std::to_string(response->status));
  // The signature is checked over the whole body in memory before "Finished" is sent and before
  // anything is written.
  if (auto verified = verify_signature(*key, release.signature, response->body); !verified)
    return verified.error();
  m_app.emit(event, progress_event("Finished", nullptr));

  const auto& target = m_app.paths().executable;
  if (auto placed = platform::self_update::install(target, response->body); !placed)
    return Error("installing the update over " + platform::known_folders::path_to_utf8(target) + ": " +
                 placed.error().text());
  return {};
}

}  // namespace shell::updater
