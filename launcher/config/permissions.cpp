// The permission set of the window "main": the facility commands its page may call, and the
// global scopes of the opener and file facilities.
#include "config/config.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::config {
namespace {

// Lists, facility by facility, the commands the page of the window "main" may call, and turns them
// into that window's permission set. Each facility's commands sit in a constexpr array of names,
// and the `granted` table pairs each array with its facility. permission_set walks that table and
// allows one key "plugin:<facility>|<command>" per name, each with the same single grant: local
// content of the window "main", no webview list and no scope. It then sets the global scopes: the
// opener gets four URL patterns and the file facility gets an empty scope. The fifteen arrays hold
// 8+4+5+22+8+1+12+4+34+3+7+2+2+1+4 = 117 names, the count the tests check.
struct FacilityCommands {
  std::string_view facility;
  std::span<const std::string_view> commands;
};

// Each array's declared size must equal its number of names. A smaller size does not compile. A
// larger one pads the array with empty views, which would become allowed keys such as
// "plugin:app|".
constexpr std::array<std::string_view, 8> app{
    "bundle_type",       "identifier",      "name",
    "register_listener", "remove_listener", "supports_multiple_windows",
    "version",           "shell_version"};
constexpr std::array<std::string_view, 4> event{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> image{"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 22> menu{"append",
                                                "create_default",
                                                "get",
                                                "insert",
                                                "is_checked",
                                                "is_enabled",
                                                "items",
                                                "new",
                                                "popup",
                                                "prepend",
                                                "remove",
                                                "remove_at",
                                                "set_accelerator",
                                                "set_as_app_menu",
                                                "set_as_help_menu_for_nsapp",
                                                "set_as_window_menu",
                                                "set_as_windows_menu_for_nsapp",
                                                "set_checked",
                                                "set_enabled",
                                                "set_icon",
                                                "set_text",
                                                "text"};
constexpr std::array<std::string_view, 8> path{"basename", "dirname",   "extname", "is_absolute",
                                               "join",     "normalize", "resolve", "resolve_directory"};
// A facility with a single command still gets its own array, because the table's span needs
// storage that lives for the whole program.
constexpr std::array<std::string_view, 1> resources{"close"};
constexpr std::array<std::string_view, 12> tray{"get_by_id",
                                                "new",
                                                "remove_by_id",
                                                "set_icon",
                                                "set_icon_as_template",
                                                "set_icon_with_as_template",
                                                "set_menu",
                                                "set_show_menu_on_left_click",
                                                "set_temp_dir_path",
                                                "set_title",
                                                "set_tooltip",
                                                "set_visible"};
// Only queries and the devtools toggle; no command that creates or moves a webview is listed.
constexpr std::array<std::string_view, 4> webview{"get_all_webviews", "internal_toggle_devtools",
                                                  "webview_position", "webview_size"};
// The queries, the drag region's toggle, and the six operations the title bar needs; nothing
// that changes another property or creates, shows, hides or resizes windows.
constexpr std::array<std::string_view, 34> window{"activity_name",
                                                  "available_monitors",
                                                  "close",
                                                  "current_monitor",
                                                  "cursor_position",
                                                  "get_all_windows",
                                                  "inner_position",
                                                  "inner_size",
                                                  "internal_toggle_maximize",
                                                  "is_always_on_top",
                                                  "is_closable",
                                                  "is_decorated",
                                                  "is_enabled",
                                                  "is_focused",
                                                  "is_fullscreen",
                                                  "is_maximizable",
                                                  "is_maximized",
                                                  "is_minimizable",
                                                  "is_minimized",
                                                  "is_resizable",
                                                  "is_visible",
                                                  "maximize",
                                                  "minimize",
                                                  "monitor_from_point",
                                                  "outer_position",
                                                  "outer_size",
                                                  "primary_monitor",
                                                  "scale_factor",
                                                  "scene_identifier",
                                                  "start_dragging",
                                                  "theme",
                                                  "title",
                                                  "toggle_maximize",
                                                  "unmaximize"};
// The dialog commands show messages and the open and save pickers; what a picked file may be used
// for is left to the fs commands below.
constexpr std::array<std::string_view, 3> dialog{"message", "open", "save"};
// Read and create commands only; nothing here writes or removes a file. With the empty fs scope
// set in permission_set, the tests show that every path given to these commands is refused anyway.
constexpr std::array<std::string_view, 7> fs{"exists",
                                             "mkdir",
                                             "read_dir",
                                             "read_file",
                                             "read_text_file",
                                             "read_text_file_lines",
                                             "read_text_file_lines_next"};
constexpr std::array<std::string_view, 2> opener{"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 2> process{"exit", "restart"};
// The array is named shell_open, but the table files its one command under the facility "shell",
// so the key is "plugin:shell|open".
constexpr std::array<std::string_view, 1> shell_open{"open"};
constexpr std::array<std::string_view, 4> updater{"check", "download", "download_and_install", "install"};

// The table's size, 15, must match its rows, or the missing rows are empty facilities with no
// commands. Because each key is allowed exactly once, a command name listed twice under one
// facility would add a second grant to that key.
constexpr std::array<FacilityCommands, 15> granted{{
    {"app", app},
    {"event", event},
    {"image", image},
    {"menu", menu},
    {"path", path},
    {"resources", resources},
    {"tray", tray},
    {"webview", webview},
    {"window", window},
    {"dialog", dialog},
    {"fs", fs},
    {"opener", opener},
    {"process", process},
    {"shell", shell_open},
    {"updater", updater},
}};

}  // namespace

shell::PermissionSet permission_set() {
  shell::PermissionSet set;
  // One grant shared by every key: the Local execution context, the windows list {"main"}, an
  // empty webview list and no per-command scope. The tests expect exactly these four values on all
  // 117 keys.
  const shell::Grant main_window{shell::ExecutionContext::Local, {"main"}, {}, std::nullopt};
  for (const auto& group : granted) {
    for (const auto command : group.commands) {
      // The key joins facility and command with a "|" after the "plugin:" prefix. For example, the
      // group "window" with the command "minimize" gives "plugin:window|minimize".
      set.allow("plugin:" + std::string(group.facility) + "|" + std::string(command), main_window);
    }
  }
  shell::Scope opener_scope;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    opener_scope.allow.push_back(nlohmann::json{{"url", pattern}});
  }
  set.set_global_scope("opener", std::move(opener_scope));
  // An empty scope, not a missing one. Per the tests, every fs path is then refused with
  // "forbidden path", even though the fs commands themselves are allowed.
  set.set_global_scope("fs", shell::Scope{});
  return set;
}

}  // namespace app_lib::config
