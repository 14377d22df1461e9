// The window permission set: which "plugin:<facility>|<command>" keys a window may call, with the
// scopes that the opener, file and shell facilities apply to their targets.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Where the calling content comes from: served by the shell itself, or anything else.
enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;    // window-label patterns ("*" stands for any text)
  std::vector<std::string> webviews;   // web-view-label patterns
  std::optional<std::uint32_t> scope;  // a command-specific scope number

  friend bool operator==(const Grant&, const Grant&) = default;
};

// Allow and deny entries of one facility; their shape is the facility's (the opener's are
// {"url": pattern} objects).
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Who makes a call: whether the main frame shows the shell's own origin, and the window's label.
struct Caller {
  bool own_origin = false;
  std::string window_label;
};

class PermissionSet {
 public:
  // Granting the same key twice with an equal grant changes nothing.
  void allow(std::string key, Grant grant);
  void deny(std::string key, Grant grant);
  void set_global_scope(std::string facility, Scope scope);

  // True when a grant of `key` matches the caller and no denial does. Only local grants exist:
  // a caller that is not our own origin matches none.
  [[nodiscard]] bool allows(std::string_view key, const Caller& caller) const;

  // nullptr when the facility has no global scope.
  [[nodiscard]] const Scope* global_scope(std::string_view facility) const;

  [[nodiscard]] const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const {
    return m_allowed;
  }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> m_allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> m_denied;
  std::map<std::string, Scope, std::less<>> m_scopes;
};

// "*" matches any text, including none; everything else matches itself, case-sensitively.
[[nodiscard]] bool matches_glob(std::string_view pattern, std::string_view text);

// The opener's rule: the URL matches an allowed {"url": pattern} and no denied one.
[[nodiscard]] bool url_in_scope(const Scope* scope, std::string_view url);

// The file rule: the path matches an allowed pattern (a string or {"path": pattern}) and no
// denied one. An empty scope allows nothing.
[[nodiscard]] bool path_in_scope(const Scope* scope, std::string_view path);

// The shell facility's own open rule: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
[[nodiscard]] bool shell_open_allowed(std::string_view target);

}  // namespace shell
