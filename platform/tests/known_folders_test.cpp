// Where the local application-data folder falls back to on this platform.
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

namespace kf = platform::known_folders;

namespace {

// nullopt unsets the variable, so an unset variable and an empty one are distinct cases.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

TEST(KnownFolders, LocalAppDataIsLocalAppDataElseTheXdgDataHomeElseTheHomeShare) {
  struct Case {
    const char* name;
    std::optional<std::string> local, xdg, home;
    std::optional<std::string> folder;  // nullopt: no folder can be named
  };
  // The lookup order is LOCALAPPDATA, then XDG_DATA_HOME, then HOME/.local/share. Empty or
  // relative values count as unset, and with no HOME at all there is no folder.
  const Case cases[] = {
      {"LOCALAPPDATA wins", "/p/Local", "/p/xdg", "/p/home", "/p/Local"},
      {"XDG_DATA_HOME without LOCALAPPDATA", std::nullopt, "/p/xdg", "/p/home", "/p/xdg"},
      {"home share without either", std::nullopt, std::nullopt, "/p/home", "/p/home/.local/share"},
      {"empty values count as unset", "", "", "/p/home", "/p/home/.local/share"},
      {"relative values are ignored", "Local", "xdg", "/p/home", "/p/home/.local/share"},
      {"no home either", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // The real values are saved before the cases change them and put back at the end, unset where
  // they were unset.
  const std::optional<std::string> saved[] = {kf::environment_variable("LOCALAPPDATA"),
                                              kf::environment_variable("XDG_DATA_HOME"),
                                              kf::environment_variable("HOME")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_or_unset("LOCALAPPDATA", c.local);
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    auto folder = kf::local_app_data();
    if (c.folder) {
      ASSERT_TRUE(folder) << folder.error().text();
      EXPECT_EQ(*folder, *c.folder);
    } else {
      // With none of the variables usable, local_app_data returns an error rather than a guessed
      // folder.
      EXPECT_FALSE(folder);
    }
  }
  set_or_unset("LOCALAPPDATA", saved[0]);
  set_or_unset("XDG_DATA_HOME", saved[1]);
  set_or_unset("HOME", saved[2]);
}
