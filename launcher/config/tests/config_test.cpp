// The launcher's compiled-in context: configuration constants, the permission set of the window
// "main" as the dispatcher applies it, and the embedded page against the build output it came
// from.
#include "config/config.h"
#include "deployment.h"
#include "shell/channel.h"
#include "shell/dispatch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests the compiled-in context end to end: the configuration values from build_context, the
// permission set's 117 keys, how a dispatcher applies that set to calls from the window "main",
// and the embedded page compared with the front end's build output. context() builds the context
// once, in a function-local static, and every test that needs no special environment shares it.
// The environment test calls build_context itself so that it gets fresh builds. The MainWindow
// fixture wires a dispatcher to the shared context, six facility plugins, one custom command and a
// host that records calls. Its refusal helper turns each call's outcome into either a rejection
// text or nullopt.
const shell::Context& context() {
  static const shell::Context c = app_lib::config::build_context().value();
  return c;
}

// EVP_DecodeBlock writes 3 bytes for every 4 input characters and returns -1 on bad input, which
// here becomes an empty string. It counts "=" padding as zero bytes, so the loop drops one output
// byte per trailing "=". For example, "QQ==" yields n = 3, then two "=" remove two bytes and leave
// "A".
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (text.ends_with('=')) {
    out.pop_back();
    text.remove_suffix(1);
  }
  return out;
}

TEST(Config, IdentityAndWindow) {
  const shell::AppConfig& c = context().config;
  EXPECT_EQ(c.product_name, "Brannoc Embervale Launcher");
  EXPECT_EQ(c.version.text(), "0.2.10");
  // The version text must also parse into its numeric parts: "0.2.10" gives major 0, minor 2,
  // patch 10.
  EXPECT_EQ(std::make_tuple(c.version.major, c.version.minor, c.version.patch), std::make_tuple(0u, 2u, 10u));
  EXPECT_EQ(c.package_name, "brannoc-embervale-launcher");
  EXPECT_EQ(c.authors, "Brannoc");
  EXPECT_EQ(c.identifier, deployment::app_identifier);
  EXPECT_NE(c.identifier.find('.'), std::string::npos);

  const shell::WindowConfig& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Brannoc Embervale Launcher");
  EXPECT_EQ(std::make_tuple(w.width, w.height, w.min_width, w.min_height),
            std::make_tuple(960, 640, 720, 480));
  EXPECT_EQ(w.max_width, std::nullopt);
  EXPECT_EQ(w.max_height, std::nullopt);
  EXPECT_TRUE(w.center);
  // The window has no native decorations; the title-bar operations granted in permissions.cpp are
  // what the page uses in their place.
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focus &&
              w.drag_drop);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.incognito ||
               w.zoom_hotkeys);

  // No content security policy is set; the script hashes checked further down travel unused.
  EXPECT_EQ(c.security.content_security_policy, std::nullopt);
  EXPECT_FALSE(c.security.asset_protocol);
}

TEST(Config, UpdaterSettings) {
  const shell::UpdaterConfig& u = context().config.updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_TRUE(u.endpoints[0].ends_with("/embervale/launcher/latest.json")) << u.endpoints[0];
  EXPECT_TRUE(u.endpoints[0].starts_with(deployment::vendor_base_url));
  // The key is the base64 of a whole minisign public-key file, 152 characters long.
  ASSERT_EQ(u.pubkey.size(), 152u);
  // A whole minisign public-key file: comment line, then the base64 of "Ed" + key id + key.
  const std::string file = base64_decode(u.pubkey);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key"));
  // The key line starts after the first newline. Its 57 characters are 56 of base64 plus the
  // closing newline. The 56 characters decode to 56 / 4 × 3 = 42 bytes: "Ed" (2), the key id (8)
  // and the key (32).
  const std::string key_line = file.substr(file.find('\n') + 1);
  ASSERT_EQ(key_line.size(), 57u);
  // The substring drops the newline so that the length is a multiple of four, which
  // EVP_DecodeBlock needs.
  EXPECT_EQ(base64_decode(key_line.substr(0, 56)).substr(0, 2), "Ed");
}

// The variable is unset right after each build, so no later build, including the shared context(),
// sees it. An empty value counts as unset, so the build falls back to deployment::update_endpoint.
TEST(Config, TestBuildsTakeTheUpdateEndpointFromTheEnvironment) {
  const std::string url = "http://127.0.0.1:40999/embervale/launcher/latest.json";
  ::setenv("EMBERVALE_TEST_UPDATE_ENDPOINT", url.c_str(), 1);
  auto set = app_lib::config::build_context();
  ::unsetenv("EMBERVALE_TEST_UPDATE_ENDPOINT");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->config.updater.endpoints, std::vector<std::string>{url});
  ::setenv("EMBERVALE_TEST_UPDATE_ENDPOINT", "", 1);
  auto empty = app_lib::config::build_context();
  ::unsetenv("EMBERVALE_TEST_UPDATE_ENDPOINT");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->config.updater.endpoints,
            std::vector<std::string>{std::string(deployment::update_endpoint)});
}

// 16 × 16 pixels × 4 bytes = 1024. The lambda reads the alpha byte at index (y × 16 + x) × 4 + 3;
// for example, (8, 8) reads byte 547. The four corners must be fully clear, while the center and
// the middle of the left edge must be opaque.
TEST(Config, IconIsSixteenSquareRgbaWithClearCorners) {
  const shell::WindowIcon& icon = context().config.icon;
  EXPECT_EQ(icon.width, 16);
  EXPECT_EQ(icon.height, 16);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  const auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4 + 3)]; };
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(8, 8), 255);
  EXPECT_EQ(alpha(0, 8), 255);
}

// "plugin:" is 7 characters, so the facility is the text between index 7 and the "|". For
// "plugin:window|close", the "|" is at 13, and substr(7, 6) gives "window". One grant per key
// means that no key is listed twice.
TEST(Permissions, ExactlyTheHundredSeventeenKeysOfWindowMain) {
  const auto& allowed = context().permissions.allowed();
  EXPECT_EQ(allowed.size(), 117u);
  std::map<std::string, int> per_facility;
  for (const auto& [key, grants] : allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    per_facility[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, shell::ExecutionContext::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].scope, std::nullopt);
  }
  EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 12},
                                                      {"webview", 4},
                                                      {"window", 34},
                                                      {"dialog", 3},
                                                      {"fs", 7},
                                                      {"opener", 2},
                                                      {"process", 2},
                                                      {"shell", 1},
                                                      {"updater", 4}}));
}

// A host that records opens and answers nothing else the tests need.
class QuietHost final : public shell::HostOps {
 public:
  // Counts window operations without performing them. Message dialogs are answered "yes" at once,
  // and open records its target and succeeds, so the opener test can see what got through.
  void window(shell::WindowOp) override { ++window_ops; }
  [[nodiscard]] shell::WindowState window_state() const override { return {}; }
  void show_message(const shell::MessageDialog&, std::function<void(bool)> answer) override { answer(true); }
  [[nodiscard]] shell::Result<void> open(shell::OpenVia, std::string_view target) override {
    opened.emplace_back(target);
    return {};
  }
  void restart() override {}
  void exit(int) override {}
  int window_ops = 0;
  std::vector<std::string> opened;
};

// Builds the dispatcher for the shared context with six facility plugins and one custom handler.
// The handler answers only "detect_skyrim", with null, and returns false for any other name, so
// the dispatcher does not treat it as an answer. The dispatcher sits in an optional so it can be
// emplaced after the builder holds every plugin and the handler.
class MainWindow : public ::testing::Test {
 protected:
  MainWindow() {
    core->channel = std::make_shared<shell::Channel>(nullptr);
    for (auto f : {shell::Facility::Opener, shell::Facility::Dialog, shell::Facility::Shell,
                   shell::Facility::Process, shell::Facility::Fs, shell::Facility::Updater}) {
      builder.plugin(f);
    }
    builder.invoke_handler(
        [](const shell::AppHandle&, std::string_view name, shell::Payload&, shell::Reply& r) {
          if (name != "detect_skyrim") return false;
          r.resolve("null");
          return true;
        });
    dispatcher.emplace(context(), builder, shell::AppHandle(core), core->channel, host);
  }

  // The rejection text, or nullopt when the call was answered with a value.
  std::optional<std::string> refusal(std::string_view cmd, const json& args = json::object(),
                                     shell::Caller caller = {true, "main"}) {
    // The text starts as "unanswered" rather than nullopt. If the reply has not fired by the time
    // dispatch returns, the result matches neither a pass nor any expected rejection, so the test
    // fails.
    std::optional<std::string> out = "unanswered";
    dispatcher->dispatch(caller, cmd, shell::JsonArgs{args.dump()}, shell::Reply([&out](shell::Outcome o) {
                           if (auto* r = std::get_if<shell::Rejected>(&o))
                             out = r->text;
                           else
                             out.reset();
                         }));
    return out;
  }

  shell::Builder builder;
  QuietHost host;
  std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
  std::optional<shell::Dispatcher> dispatcher;
};

// Each of the five title-bar commands must pass and reach the host, hence 5 window operations.
TEST_F(MainWindow, ThePageFacilitiesPassAndOthersAreRefused) {
  for (const char* key : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                          "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}) {
    EXPECT_EQ(refusal(key), std::nullopt) << key;
  }
  EXPECT_EQ(host.window_ops, 5);
  EXPECT_EQ(refusal("plugin:app|version"), std::nullopt);
  EXPECT_EQ(refusal("plugin:event|listen", {{"event", "update-progress"}}), std::nullopt);
  EXPECT_EQ(refusal("plugin:dialog|message", {{"message", "m"}, {"buttons", "YesNo"}}), std::nullopt);
  // These keys are refused by the access list itself. They include commands that change window
  // properties, "plugin:app|Version" (the key match is case-sensitive) and a facility that has no
  // grant at all.
  for (const char* key :
       {"plugin:window|set_title", "plugin:window|create", "plugin:window|set_size",
        "plugin:window|set_decorations", "plugin:window|hide", "plugin:window|start_resize_dragging",
        "plugin:webview|create_webview_window", "plugin:fs|write_file", "plugin:shell|execute",
        "plugin:app|Version", "plugin:clipboard|read_text"}) {
    EXPECT_EQ(refusal(key), "Command " + std::string(key) + " not allowed by ACL") << key;
  }
}

// Every allowed key is refused both for another window label and for a caller whose first field is
// false. The custom "detect_skyrim" command follows the same rule: refused for that caller,
// answered for the default caller.
TEST_F(MainWindow, AnotherWindowOrOriginGetsNoFacility) {
  for (const auto& [key, _] : context().permissions.allowed()) {
    ASSERT_EQ(refusal(key, json::object(), {true, "second"}), "Command " + key + " not allowed by ACL");
    ASSERT_EQ(refusal(key, json::object(), {false, "main"}), "Command " + key + " not allowed by ACL");
  }
  EXPECT_EQ(refusal("detect_skyrim", json::object(), {false, "main"}),
            "Command detect_skyrim not allowed by ACL");
  EXPECT_EQ(refusal("detect_skyrim"), std::nullopt);
}

TEST_F(MainWindow, OpenerScope) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // Only the four allowed prefixes pass, exactly as written. Upper case, a leading blank, and the
  // file, javascript, ftp, data and app schemes are all refused, as is the empty URL.
  const Case cases[] = {
      {"https://a.b", true},
      {"http://x", true},
      {"mailto:a@b", true},
      {"tel:123", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://x", false},
      {"", false},
      {"HTTP://x", false},
      {"data:text/html,x", false},
      {" https://a.b", false},
      {"embervale://localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = refusal("plugin:opener|open_url", {{"url", c.url}});
    if (c.allowed) {
      EXPECT_EQ(result, std::nullopt);
    } else {
      EXPECT_EQ(result, "Not allowed to open url " + c.url);
    }
  }
  // Refused URLs never reach the host; the allowed ones arrive in case order.
  EXPECT_EQ(host.opened,
            (std::vector<std::string>{"https://a.b", "http://x", "mailto:a@b", "tel:123", "https://"}));
}

// The fs commands pass the access list but meet the empty fs scope. Every path is therefore
// refused, including one under a folder variable.
TEST_F(MainWindow, FilesAreForbiddenAndUnusedKeysUnsupported) {
  for (const char* cmd :
       {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines"}) {
    EXPECT_EQ(refusal(std::string("plugin:fs|") + cmd, {{"path", "/etc/passwd"}}),
              "forbidden path: /etc/passwd")
        << cmd;
  }
  EXPECT_EQ(refusal("plugin:fs|read_file", {{"path", "$APPDATA/x"}}), "forbidden path: $APPDATA/x");
  // These keys are granted, but their handlers report that the platform does not support them.
  for (const char* key :
       {"plugin:menu|new", "plugin:tray|new", "plugin:image|new", "plugin:path|join",
        "plugin:resources|close", "plugin:webview|internal_toggle_devtools", "plugin:app|bundle_type"}) {
    EXPECT_EQ(refusal(key), "not supported on this platform") << key;
  }
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each regular file under the build directory becomes a key: "/" plus its relative path with
// forward slashes, for example "<dist>/assets/app.js" becomes "/assets/app.js". The stored asset
// must decompress to the file's exact bytes. The final size check then proves that the store holds
// no extra entries.
TEST(EmbeddedPage, EveryBuiltFileIsEmbeddedByteForByte) {
  const shell::AssetStore& store = context().assets;
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(EMBERVALE_FRONTEND_DIST_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::string key =
        "/" + entry.path().lexically_relative(EMBERVALE_FRONTEND_DIST_DIR).generic_string();
    SCOPED_TRACE(key);
    keys.insert(key);
    const shell::Asset* asset = store.find(key);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(shell::decompress(*asset).value(), read_bytes(entry.path()));
  }
  EXPECT_EQ(store.entries().size(), keys.size());
  EXPECT_TRUE(keys.count("/index.html"));
}

// "/" and an unknown route such as "/settings" both fall back to "/index.html", while every stored
// key is served as itself.
TEST(EmbeddedPage, ScriptsStylesFontsAndStartPageAreServedAsTheirTypes) {
  const shell::AssetStore& store = context().assets;
  const auto index = store.serve("/").value();
  EXPECT_EQ(index.key(), "/index.html");
  EXPECT_EQ(index.mime(), "text/html");
  EXPECT_EQ(store.serve("/settings").value().key(), "/index.html");
  std::size_t scripts = 0;
  for (const shell::Asset& a : store.entries()) {
    SCOPED_TRACE(a.key);
    const auto served = store.serve(a.key).value();
    EXPECT_EQ(served.key(), a.key);
    if (a.key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(served.mime(), "text/javascript");
      // The hash travels with the assets, unused: there is no policy.
      EXPECT_NE(std::find(store.script_hashes().begin(), store.script_hashes().end(),
                          shell::script_hash(served.body())),
                store.script_hashes().end());
    }
    if (a.key.ends_with(".css")) {
      EXPECT_EQ(served.mime(), "text/css");
    } else if (a.key.ends_with(".woff2")) {
      EXPECT_EQ(served.mime(), "font/woff2");
    } else if (a.key.ends_with(".svg")) {
      EXPECT_EQ(served.mime(), "image/svg+xml");
    }
  }
  // There must be exactly one script hash per script, and each hash must be 53 characters long.
  EXPECT_EQ(store.script_hashes().size(), scripts);
  for (const auto& h : store.script_hashes()) EXPECT_EQ(h.size(), 53u) << h;
}

}  // namespace
