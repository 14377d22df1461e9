// The decide-policy handler and the link script.
#include "navigation.h"

#include "scheme.h"

namespace shell::native {
namespace {

// Bubbling, on window: runs after the page's own click handlers, so a click the page handled
// is left alone.
constexpr const char* link_script = R"JS((() => {
  const post = (cmd, args) =>
    window.webkit.messageHandlers.embervale.postMessage(JSON.stringify({ cmd, args }));
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const anchor = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (anchor === null) return;
    let url;
    try { url = new URL(anchor.href, document.baseURI); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (anchor.target === "_blank") {
      e.preventDefault();
      post("plugin:shell|open", { path: url.href });
    } else if (e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      post("plugin:opener|open_url", { url: url.href });
    }
  });
})();)JS";

// One Policy per view, owned by the signal handler; opener_scope is only borrowed.
struct Policy {
  const Scope* opener_scope;
  std::function<void(std::string_view)> open;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& policy = *static_cast<const Policy*>(data);
  // Response decisions about loaded resources are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation in this view to our own URI is allowed; a new-window request is ignored even
  // for our own URI.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Never a second window and never foreign content in this one; what the opener may open goes
  // to the system's handler.
  webkit_policy_decision_ignore(decision);
  // Our own URIs are never handed to `open`, and a foreign URI outside the opener scope is only
  // blocked.
  if (uri != nullptr && !is_own_uri(uri) && url_in_scope(policy.opener_scope, uri)) policy.open(uri);
  return TRUE;
}

}  // namespace

void add_link_script(WebKitUserContentManager* content) {
  // Injected only into the top frame, at document start, before the page's scripts run.
  WebKitUserScript* links =
      webkit_user_script_new(link_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, links);
  // The manager keeps its own reference to the script, so ours is dropped at once.
  webkit_user_script_unref(links);
}

void enforce_navigation_policy(WebKitWebView* view, const Scope* opener_scope,
                               std::function<void(std::string_view uri)> open) {
  // The Policy is deleted by the closure's destroy notify when the handler is disconnected.
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(&on_decide_policy), new Policy{opener_scope, std::move(open)},
      [](gpointer data, GClosure*) { delete static_cast<Policy*>(data); }, static_cast<GConnectFlags>(0));
}

}  // namespace shell::native
