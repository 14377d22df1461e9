// The compiled-in application configuration: identity, the one window, the page's security
// settings, the updater's settings and the default window icon. Read-only once built.
#pragma once

#include "shell/semver.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace shell {

// Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // start page inside the embedded assets
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;  // none: no policy on any response
  bool freeze_prototype = false;
  bool asset_protocol = false;  // loading local files through the shell
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

// 16x16 RGBA, rows top to bottom; the pixels have static storage.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppConfig {
  std::string product_name;
  Semver version;
  std::string identifier;  // reverse DNS; names the per-user local-data folder
  std::string package_name;
  std::string authors;
  std::string description;
  WindowConfig window;
  SecurityConfig security;
  UpdaterConfig updater;
  WindowIcon icon;
};

}  // namespace shell
