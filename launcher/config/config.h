// The launcher's compiled-in application context: its configuration (identity, the window "main",
// security and updater settings, icon), the window's permission set and the embedded page.
#pragma once

#include "shell/assets.h"
#include "shell/context.h"
#include "shell/error.h"
#include "shell/permissions.h"

#include "deployment.h"

#include <string_view>

namespace app_lib::config {

inline constexpr std::string_view version_text = deployment::app_version;

// Builds the whole context; fails only if a compiled-in text does not parse (the version). Call
// once, on the context thread.
[[nodiscard]] shell::Result<shell::Context> build_context();

// The 117 facility keys of the window "main", all for our own content only, with the opener's
// URL scope and the file facility's empty scope.
[[nodiscard]] shell::PermissionSet permission_set();

// The front end's build output, generated at build time.
[[nodiscard]] shell::AssetStore embedded_assets();

}  // namespace app_lib::config
