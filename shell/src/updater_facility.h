// The updater facility: checks the compiled-in endpoint for a newer launcher, keeps the release
// it found, and downloads, verifies and installs that release with progress events.
#pragma once

#include "updater_http.h"
#include "updater_manifest.h"

#include "shell/app.h"
#include "shell/app_config.h"
#include "shell/ipc.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell::updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  Semver current_version;
  TargetName target;
  Transport transport;
};

// The configuration's updater settings for this machine's target. An https endpoint allows
// https only, for the package too.
[[nodiscard]] Settings settings_for(const AppConfig& config);

// Shared with the tasks it starts; every method may be called from any thread.
class Updater : public std::enable_shared_from_this<Updater> {
 public:
  Updater(Settings settings, AppHandle app) : m_settings(std::move(settings)), m_app(std::move(app)) {}

  // Answers null when nothing newer is published, else {"version", "date", "body"}, and keeps
  // that release for download_and_install. Runs on the task pool.
  void check(Reply reply);

  // Installs the release the last check found. Sends {"event": "Started", "data":
  // {"contentLength": n|null}}, {"event": "Progress", "data": {"chunkLength": n}} per chunk and,
  // once the signature verified, {"event": "Finished"}, all as events named `event`, then
  // answers null. Nothing is written before the signature verifies. A second call while one
  // runs is refused with "update already in progress".
  void download_and_install(std::string event, Reply reply);

 private:
  [[nodiscard]] Result<std::optional<Release>> fetch_release() const;
  [[nodiscard]] Result<void> install(const Release& release, const std::string& event) const;

  Settings m_settings;
  AppHandle m_app;
  std::mutex m_mutex;
  std::optional<Release> m_found;  // guarded by m_mutex
  std::atomic<bool> m_installing = false;
};

}  // namespace shell::updater
