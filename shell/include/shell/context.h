// The application context that start-up builds once and hands to a host: the configuration, the
// window's permission set and the embedded assets. Read-only afterwards.
#pragma once

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace shell {

struct Context {
  AppConfig config;
  PermissionSet permissions;
  AssetStore assets;
};

}  // namespace shell
