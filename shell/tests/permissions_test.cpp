// The permission check's matching rules and the facilities' scope rules.
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using shell::Caller;
using shell::ExecutionContext;
using shell::Grant;

// Local content in the window labelled "main" only. The tests below share it.
const Grant main_only{ExecutionContext::Local, {"main"}, {}, std::nullopt};

TEST(Glob, MatchesStarsAndLiteralsCaseSensitively) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},           {"main", "Main", false},
      {"main", "main2", false},         {"*", "", true},
      {"*", "anything", true},          {"http://*", "http://x", true},
      {"http://*", "http://", true},    {"http://*", "HTTP://x", false},
      {"http://*", "https://x", false}, {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcab", false},        {"a*b*c", "abbbc", true},
      {"*.json", "a.b.json", true},     {"**", "x", true},
      {"mailto:*", "mailto:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(shell::matches_glob(c.pattern, c.text), c.matches);
  }
}

TEST(PermissionSet, AllowsOnlyOurOwnContentInAMatchingWindow) {
  shell::PermissionSet set;
  // A caller is a pair: whether the content is the application's own, then the window label.
  set.allow("plugin:window|close", main_only);
  struct Case {
    std::string_view key;
    Caller caller;
    bool allowed;
  };
  // Keys match exactly. A change of case, a trailing space or another command of the same plugin
  // each give no permission.
  const Case cases[] = {
      {"plugin:window|close", {true, "main"}, true},
      {"plugin:window|close", {false, "main"}, false},  // foreign origin
      {"plugin:window|close", {true, "other"}, false},  // another window
      {"plugin:window|Close", {true, "main"}, false},
      {"plugin:window|set_title", {true, "main"}, false},
      {"plugin:window|close ", {true, "main"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(set.allows(c.key, c.caller), c.allowed);
  }
}

TEST(PermissionSet, GrantingTwiceIsGrantingOnce) {
  shell::PermissionSet once;
  once.allow("plugin:window|is_maximized", main_only);
  shell::PermissionSet twice;
  twice.allow("plugin:window|is_maximized", main_only);
  twice.allow("plugin:window|is_maximized", main_only);
  // Identical grants for one key are stored once, so allowing twice leaves a single entry.
  EXPECT_EQ(twice.allowed().at("plugin:window|is_maximized").size(), 1u);
  // Both sets must decide alike for the matching caller, another window and foreign content.
  for (const Caller& c : {Caller{true, "main"}, Caller{true, "x"}, Caller{false, "main"}}) {
    EXPECT_EQ(once.allows("plugin:window|is_maximized", c), twice.allows("plugin:window|is_maximized", c));
  }
}

TEST(PermissionSet, DenialWinsAndRemoteGrantsNeverMatch) {
  shell::PermissionSet set;
  set.allow("plugin:window|close", Grant{ExecutionContext::Local, {"*"}, {}, std::nullopt});
  // With a wildcard allow and a deny for "main", the deny wins for "main" while the wildcard still
  // admits "second".
  set.deny("plugin:window|close", main_only);
  EXPECT_FALSE(set.allows("plugin:window|close", {true, "main"}));
  EXPECT_TRUE(set.allows("plugin:window|close", {true, "second"}));

  // A grant made for the Remote context admits neither a local caller nor a foreign one in this
  // check.
  set.allow("plugin:window|minimize", Grant{ExecutionContext::Remote, {"main"}, {}, std::nullopt});
  EXPECT_FALSE(set.allows("plugin:window|minimize", {true, "main"}));
  EXPECT_FALSE(set.allows("plugin:window|minimize", {false, "main"}));
}

TEST(Scopes, OpenerMatchesUrlEntriesOnly) {
  shell::Scope scope;
  // Only object entries with a "url" key count for URLs. The bare string and the "path" entry are
  // ignored.
  scope.allow = {nlohmann::json{{"url", "https://*"}}, nlohmann::json("http://*"),
                 nlohmann::json{{"path", "tel:*"}}};
  scope.deny = {nlohmann::json{{"url", "https://blocked.invalid/*"}}};
  EXPECT_TRUE(shell::url_in_scope(&scope, "https://a.b"));
  EXPECT_FALSE(shell::url_in_scope(&scope, "http://x"));  // a bare string is not a URL entry
  EXPECT_FALSE(shell::url_in_scope(&scope, "tel:123"));
  EXPECT_FALSE(shell::url_in_scope(&scope, "https://blocked.invalid/x"));
  // A null scope allows nothing.
  EXPECT_FALSE(shell::url_in_scope(nullptr, "https://a.b"));
}

TEST(Scopes, AnEmptyFileScopeAllowsNoPath) {
  const shell::Scope empty;
  // Even "*" and the empty path are refused when the scope has no allow entries.
  for (std::string_view p : {"/etc/passwd", "", "C:\\Windows\\win.ini", "relative/file", "*"}) {
    EXPECT_FALSE(shell::path_in_scope(&empty, p)) << p;
  }
  shell::Scope tmp;
  // For paths, both bare strings and {"path": ...} objects count, unlike the URL rule.
  tmp.allow = {nlohmann::json("/tmp/*"), nlohmann::json{{"path", "/srv/*"}}};
  tmp.deny = {nlohmann::json("/tmp/secret*")};
  EXPECT_TRUE(shell::path_in_scope(&tmp, "/tmp/x"));
  EXPECT_TRUE(shell::path_in_scope(&tmp, "/srv/y"));
  EXPECT_FALSE(shell::path_in_scope(&tmp, "/tmp/secret.txt"));
  EXPECT_FALSE(shell::path_in_scope(&tmp, "/etc/passwd"));
}

TEST(Scopes, ShellOpenRule) {
  struct Case {
    std::string_view target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.invalid/news", true},
      {"http://ab", true},
      {"mailto:ab", true},
      {"mailto:someone@example.invalid", true},
      {"tel:12", true},
      {"https://", false},  // needs a word character and one more
      {"https://a", false},
      {"http://x", false},
      {"mailto:x", false},
      {"tel:", false},
      {"mailto:@x", false},
      {"HTTPS://example.invalid", false},
      {" https://example.invalid", false},
      {"ftp://example.invalid", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(shell::shell_open_allowed(c.target), c.allowed);
  }
}

}  // namespace
