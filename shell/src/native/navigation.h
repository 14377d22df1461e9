// Navigation and link policy of the view: the view stays on our origin and opens no second
// window; links the page leaves alone are handled by a script of ours in the top frame.
#pragma once

#include "shell/permissions.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace shell::native {

// The link script, at document start in the top frame: a primary click on an http, https, mailto
// or tel link with target "_blank" posts plugin:shell|open, with Ctrl or Shift held
// plugin:opener|open_url, unless the page handled the click or Alt or Meta is held. Both calls
// carry no id.
void add_link_script(WebKitUserContentManager* content);

// Allows navigations to our origin only. Everything else (other origins, new windows) is denied,
// and a target within `opener_scope` is handed to `open` instead. `opener_scope` must outlive
// the view.
void enforce_navigation_policy(WebKitWebView* view, const Scope* opener_scope,
                               std::function<void(std::string_view uri)> open);

}  // namespace shell::native
