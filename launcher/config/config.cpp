// The compiled-in configuration values and the default window icon.
#include "config/config.h"

#include "deployment.h"
#include "platform/known_folders.h"

#include <array>
#include <cstdint>

namespace app_lib::config {
namespace {

constexpr int icon_size = 16;

// The logo mark: an ember on a dark tile with rounded, transparent corners, drawn on a grid of
// doubled coordinates (-15..15) so the centre falls between pixels.
constexpr std::array<std::uint8_t, icon_size * icon_size * 4> make_icon() {
  std::array<std::uint8_t, icon_size * icon_size * 4> px{};
  const auto abs = [](int v) { return v < 0 ? -v : v; };
  for (int y = 0; y < icon_size; ++y) {
    for (int x = 0; x < icon_size; ++x) {
      const int cx = 2 * x - 15;
      const int cy = 2 * y - 15;
      const int ox = abs(cx) - 9;
      const int oy = abs(cy) - 9;
      const bool corner = ox > 0 && oy > 0 && ox * ox + oy * oy > 36;
      std::array<std::uint8_t, 4> c{0, 0, 0, 0};
      if (!corner) {
        c = {28, 22, 30, 255};
        if (13 * abs(cx) + 10 * abs(cy - 1) <= 110) c = {245, 140, 20, 255};
        if (13 * abs(cx) + 10 * abs(cy - 4) <= 50) c = {253, 224, 130, 255};
      }
      for (int i = 0; i < 4; ++i)
        px[static_cast<std::size_t>((y * icon_size + x) * 4 + i)] = c[static_cast<std::size_t>(i)];
    }
  }
  return px;
}

constexpr auto icon_pixels = make_icon();

// Test builds take EMBERVALE_TEST_UPDATE_ENDPOINT when it is set, so that a run whose vendor host
// listens on a free port checks there; other builds read nothing at run time.
std::string update_endpoint() {
#if defined(EMBERVALE_TEST_HOOKS)
  if (auto url = platform::known_folders::environment_variable("EMBERVALE_TEST_UPDATE_ENDPOINT");
      url && !url->empty())
    return *url;
#endif
  return std::string(deployment::update_endpoint);
}

shell::AppConfig app_config(shell::Semver version) {
  shell::AppConfig c;
  c.product_name = "Brannoc Embervale Launcher";
  c.version = std::move(version);
  c.identifier = std::string(deployment::app_identifier);
  c.package_name = "brannoc-embervale-launcher";
  c.authors = "Brannoc";
  c.description = c.product_name;

  shell::WindowConfig& w = c.window;
  w.label = "main";
  w.url = "index.html";
  w.title = c.product_name;
  w.width = 960;
  w.height = 640;
  w.min_width = 720;
  w.min_height = 480;
  w.center = true;
  w.decorations = false;  // the page draws its own title bar
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.shadow = true;
  w.visible = true;
  w.focus = true;
  w.fullscreen = false;
  w.maximized = false;
  w.transparent = false;
  w.always_on_top = false;
  w.drag_drop = true;
  w.incognito = false;  // local storage survives restarts
  w.zoom_hotkeys = false;

  c.security.content_security_policy = std::nullopt;
  c.security.freeze_prototype = false;
  c.security.asset_protocol = false;

  c.updater.endpoints = {update_endpoint()};
  c.updater.pubkey = std::string(deployment::update_pubkey);

  c.icon = shell::WindowIcon{icon_size, icon_size, icon_pixels};
  return c;
}

}  // namespace

shell::Result<shell::Context> build_context() {
  auto version = shell::parse_semver(version_text);
  if (!version) return version.error();
  shell::Context context;
  context.config = app_config(std::move(*version));
  context.permissions = permission_set();
  context.assets = embedded_assets();
  return context;
}

}  // namespace app_lib::config
