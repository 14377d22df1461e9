// The page's origin, embervale://localhost, served from the embedded assets.
#pragma once

#include "shell/assets.h"

#include <webkit2/webkit2.h>

#include <string_view>

namespace shell::native {

inline constexpr std::string_view origin = "embervale://localhost";

// True for "embervale://localhost" followed by the end, a path, a query or a fragment.
[[nodiscard]] bool is_own_uri(const char* uri);

// Registers the scheme on `web_context` as secure and CORS-enabled and answers its requests from
// `assets`, which must outlive the web context. No response carries a Content-Security-Policy.
void register_scheme(WebKitWebContext* web_context, const AssetStore& assets);

}  // namespace shell::native
