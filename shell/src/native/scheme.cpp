// Serving embervale://localhost requests from the asset store.
#include "scheme.h"

#include "gtk_ref.h"

#include <string>
#include <vector>

namespace shell::native {
namespace {

constexpr const char* scheme = "embervale";

// Every failure reaches WebKit with the not-found code and `text` as its message, whatever the
// cause.
void fail_request(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// `data` is the AssetStore given to register_scheme; each path below finishes the request once,
// either with an error or with a response.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetStore*>(data);
  if (!is_own_uri(webkit_uri_scheme_request_get_uri(request))) return fail_request(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request with no path asks the store for the empty path.
  auto served = assets.serve(path == nullptr ? "" : path);
  if (!served) return fail_request(request, served.error().text().c_str());

  // The body moves into the GBytes, which frees it when WebKit is done.
  auto* body = new std::vector<std::uint8_t>(served->take_body());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); },
      body);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  // The stream holds its own reference to the bytes, so this one can go; the vector is deleted
  // only when the last reference drops.
  g_bytes_unref(bytes);
  const std::string mime(served->mime());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

bool is_own_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  if (!u.starts_with(origin)) return false;
  return u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?' ||
         u[origin.size()] == '#';
}

void register_scheme(WebKitWebContext* web_context, const AssetStore& assets) {
  // The store goes in as user data with no destroy notify. The const_cast only fits the gpointer
  // slot, and on_request reads the store as const.
  webkit_web_context_register_uri_scheme(web_context, scheme, &on_request, const_cast<AssetStore*>(&assets),
                                         nullptr);
  // Secure (a secure context for the page) and CORS-enabled, or WebKit refuses the page's
  // crossorigin module script.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace shell::native
