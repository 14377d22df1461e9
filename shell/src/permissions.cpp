// The permission check and the facilities' scope rules.
#include "shell/permissions.h"

#include <algorithm>
#include <regex>

namespace shell {
namespace {

// Adds `grant` under `key` unless an equal grant is already there, so repeated allow or deny calls
// leave a single entry.
void add_grant(std::map<std::string, std::vector<Grant>, std::less<>>& map, std::string key, Grant grant) {
  auto& grants = map[std::move(key)];
  if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(std::move(grant));
}

bool grant_matches(const Grant& grant, const Caller& caller) {
  // Remote grants would need URL patterns; the shell grants nothing to remote content.
  if (grant.context != ExecutionContext::Local || !caller.own_origin) return false;
  // Each window pattern is a glob on the caller's window label: "main*" matches "main-2".
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& pattern) { return matches_glob(pattern, caller.window_label); });
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>, std::less<>>& map,
                       std::string_view key, const Caller& caller) {
  // A key with no grants matches nothing, so an unknown permission is neither denied nor allowed.
  const auto it = map.find(key);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Grant& g) { return grant_matches(g, caller); });
}

// The pattern of one scope entry: the string itself, or the named member of an object.
const std::string* entry_pattern(const nlohmann::json& entry, const char* member) {
  if (entry.is_string()) return entry.get_ptr<const std::string*>();
  if (entry.is_object()) {
    const auto it = entry.find(member);
    if (it != entry.end() && it->is_string()) return it->get_ptr<const std::string*>();
  }
  return nullptr;
}

bool any_entry_matches(const std::vector<nlohmann::json>& entries, const char* member, std::string_view text,
                       bool plain_strings) {
  return std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& entry) {
    // When plain_strings is false, bare string entries are skipped and only objects carrying the
    // member count.
    if (!plain_strings && !entry.is_object()) return false;
    const std::string* pattern = entry_pattern(entry, member);
    return pattern != nullptr && matches_glob(*pattern, text);
  });
}

}  // namespace

void PermissionSet::allow(std::string key, Grant grant) {
  add_grant(m_allowed, std::move(key), std::move(grant));
}

void PermissionSet::deny(std::string key, Grant grant) {
  add_grant(m_denied, std::move(key), std::move(grant));
}

void PermissionSet::set_global_scope(std::string facility, Scope scope) {
  m_scopes[std::move(facility)] = std::move(scope);
}

// A matching deny wins over any allow; with neither, the answer is false.
bool PermissionSet::allows(std::string_view key, const Caller& caller) const {
  if (any_grant_matches(m_denied, key, caller)) return false;
  return any_grant_matches(m_allowed, key, caller);
}

// Returns nullptr when the facility has no scope, and url_in_scope and path_in_scope treat that as
// out of scope.
const Scope* PermissionSet::global_scope(std::string_view facility) const {
  const auto it = m_scopes.find(facility);
  return it == m_scopes.end() ? nullptr : &it->second;
}

// Only '*' is special. For "a*c" against "abc", 'a' matches and '*' records a back-track point at
// text 1. 'c' fails on 'b', so the star absorbs 'b', then 'c' matches and the pattern is used up.
bool matches_glob(std::string_view pattern, std::string_view text) {
  // Greedy matching with one back-track point: the last "*" seen.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so empty text matches only an empty or all-star pattern.
  return p == pattern.size();
}

bool url_in_scope(const Scope* scope, std::string_view url) {
  if (scope == nullptr) return false;
  // URL scopes accept only object entries with a "url" member, and a matching deny entry overrides
  // an allow.
  return any_entry_matches(scope->allow, "url", url, false) &&
         !any_entry_matches(scope->deny, "url", url, false);
}

bool path_in_scope(const Scope* scope, std::string_view path) {
  if (scope == nullptr) return false;
  // Path scopes also accept bare strings as patterns.
  return any_entry_matches(scope->allow, "path", path, true) &&
         !any_entry_matches(scope->deny, "path", path, true);
}

bool shell_open_allowed(std::string_view target) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
  return std::regex_search(target.begin(), target.end(), rule);
}

}  // namespace shell
