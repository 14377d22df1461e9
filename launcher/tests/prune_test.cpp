/*
 * Exercises prune::orphans, which deletes the files under a manifest's managed prefixes that its
 * file list does not name and returns how many it deleted. Each test builds a temporary install
 * tree with write(), fills a ClientManifest's files and managed_prefixes, and calls orphans once.
 * It then checks the returned count and the sorted listing of what is left. Where warnings matter,
 * a ringbuffer sink is pushed onto the "app_lib::updater" logger for that one call and popped
 * right after. The cases cover prefix spellings, unsafe or linked prefixes, entries that cannot be
 * deleted, the launcher's own settings file, and paths past the Windows length limit.
 */
#include "src/prune.h"

#include "src/settings.h"

#include "common/log.h"
#include "common/testing/files.h"
#include "folder_files.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <set>

using namespace app_lib;
using app_lib::testing::listing;
using app_lib::testing::write;
using common::testing::read_file;
using common::testing::TempDir;
namespace fs = std::filesystem;

// The expected count of 6 traces as Scripts/orphan.pex, Scripts/Case.pex (the listed "case.pex"
// differs in case, so it does not protect it), Sub/orphan.pex, Sub/Deeper/orphan.pex,
// Kept/orphan.pex and Empty/orphan.pex. Sub and Sub/Deeper vanish once emptied, while Data/Empty
// stays because it is a prefix folder itself.
TEST(OrphanPruning, DeletesOnlyUnlistedFilesInsideManagedFolders) {
  TempDir root("prune");
  const fs::path install = root.path() / "game";
  const fs::path outside = root.path() / "outside";
  write(outside / "precious.esp", "p");
  write(install / "SkyrimSE.exe", "game");
  write(install / "Data/Scripts/listed.pex", "l");
  write(install / "Data/Scripts/orphan.pex", "o");
  write(install / "Data/Scripts/Case.pex", "c");
  write(install / "Data/Scripts/back.pex", "b");
  write(install / "Data/Scripts/Sub/orphan.pex", "o");
  write(install / "Data/Scripts/Sub/Deeper/orphan.pex", "o");
  write(install / "Data/Scripts/Kept/listed.pex", "l");
  write(install / "Data/Scripts/Kept/orphan.pex", "o");
  write(install / "Data/Empty/orphan.pex", "o");
  // One link sits inside a managed folder and one is named as a prefix; neither may lead the walk
  // into outside, whose file must survive.
  fs::create_directory_symlink(outside, install / "Data/Scripts/link");
  fs::create_directory_symlink(outside, install / "Data/Linked");

  manifest::ClientManifest m;
  // A backslash separator and a doubled slash in listed paths must still match the files on disk,
  // which is why back.pex and Kept/listed.pex stay.
  for (const char* p : {"Data/Scripts/listed.pex", "Data/Scripts/case.pex", "Data\\Scripts\\back.pex",
                        "Data/Scripts/Kept//listed.pex"}) {
    m.files.push_back({p, "x", 1, "/u"});
  }
  // Only Data/Scripts and Data/Empty are usable here: a missing folder, a linked one, and every
  // empty, rooted, drive, dot or parent-climbing form must prune nothing, so SkyrimSE.exe outside
  // Data survives.
  m.managed_prefixes = {"Data/Scripts", "Data/Empty",   "Data/Missing", "Data/Linked", "",
                        "//",           "..",           "C:",           "\\x",         ".",
                        "./.",          "Data\\..\\..", "Data/../.."};

  auto logger = common::log::get("app_lib::updater");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  // Level name, then message, which is the form the starts_with checks below match against.
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::info);
  const std::uint64_t deleted = prune::orphans(install, m);
  // Popped at once so the logger holds no sink bound to this test's buffer.
  logger->sinks().pop_back();

  EXPECT_EQ(deleted, 6u);
  EXPECT_EQ(
      listing(install),
      (std::vector<std::string>{"Data/", "Data/Empty/", "Data/Linked", "Data/Scripts/", "Data/Scripts/Kept/",
                                "Data/Scripts/Kept/listed.pex", "Data/Scripts/back.pex", "Data/Scripts/link",
                                "Data/Scripts/listed.pex", "SkyrimSE.exe"}));
  EXPECT_EQ(listing(outside), (std::vector<std::string>{"precious.esp"}));
  const auto lines = sink->last_formatted();
  const std::string scripts = (install / "Data/Scripts").string();
  auto has = [&](const std::string& line) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(line); }) != lines.end();
  };
  // The deleted path is logged as the native install path joined with "/" and the original case of
  // the file name.
  EXPECT_TRUE(has("info prune: deleted orphan \"" + scripts + "/Case.pex\""));
  EXPECT_TRUE(has("warning prune: skipped prefix \"Data/Linked\" through a link"));
  // The logged prefix is quoted with each backslash escaped, so the C++ literal needs four
  // backslashes per one in the prefix.
  EXPECT_TRUE(has("warning prune: skipped unsafe prefix \"Data\\\\..\\\\..\""));
  // A prefix whose folder does not exist is passed over without any log line.
  for (const auto& l : lines) EXPECT_EQ(l.find("Missing"), std::string::npos) << l;
}

// Trailing, leading or doubled slashes, "." segments and backslashes all resolve to Data/Scripts
// under the install, so each spelling deletes only orphan.pex. A leading slash stays relative to
// the install, and Data/outside.pex is kept.
TEST(OrphanPruning, PrefixFormsNameTheSameFolder) {
  for (const char* prefix : {"Data/Scripts", "Data/Scripts/", "/Data/Scripts", "Data//Scripts",
                             "./Data/Scripts", "Data/./Scripts//", "Data\\Scripts"}) {
    SCOPED_TRACE(prefix);
    TempDir install("prune");
    write(install.path() / "Data/Scripts/listed.pex", "l");
    write(install.path() / "Data/Scripts/orphan.pex", "o");
    write(install.path() / "Data/outside.pex", "kept");
    manifest::ClientManifest m;
    m.files.push_back({"Data/Scripts/listed.pex", "x", 1, "/u"});
    m.managed_prefixes = {prefix};
    EXPECT_EQ(prune::orphans(install.path(), m), 1u);
    EXPECT_EQ(
        listing(install.path()),
        (std::vector<std::string>{"Data/", "Data/Scripts/", "Data/Scripts/listed.pex", "Data/outside.pex"}));
  }
}

// What the warnings are for: a prefix that names a file, an orphan that cannot be deleted. Both
// are left as they are and the rest is pruned.
TEST(OrphanPruning, WhatCannotBePrunedStaysWithAWarning) {
  TempDir install("prune");
  write(install.path() / "Data/file.esp", "a file, not a folder");
  write(install.path() / "Data/Scripts/Locked/orphan.pex", "o");
  write(install.path() / "Data/Scripts/orphan.pex", "o");
  const fs::path locked = install.path() / "Data/Scripts/Locked";
  // Root deletes from a read-only folder; an immutable one holds for everybody.
  if (std::system(("chattr +i '" + locked.string() + "' 2>/dev/null").c_str()) != 0) {
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Declared after install, so its destructor restores the folder before TempDir removes the tree,
  // even when an expectation fails.
  struct Unlock {
    fs::path dir;
    ~Unlock() {
      (void)std::system(("chattr -i '" + dir.string() + "' 2>/dev/null").c_str());
      fs::permissions(dir, fs::perms::owner_all);
    }
  } unlock{locked};
  // Tries the delete directly; if it works, neither lock binds this user, and the test skips
  // because the file it needs is already gone.
  std::error_code probe;
  fs::remove(locked / "orphan.pex", probe);
  if (!probe) GTEST_SKIP() << "this user deletes from any folder";

  manifest::ClientManifest m;
  // The first prefix names a file, so reading it as a folder fails and it is warned about, while
  // Data/Scripts is still pruned; the count of 1 is Data/Scripts/orphan.pex alone.
  m.managed_prefixes = {"Data/file.esp", "Data/Scripts"};
  auto logger = common::log::get("app_lib::updater");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::info);
  const std::uint64_t deleted = prune::orphans(install.path(), m);
  logger->sinks().pop_back();

  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(read_file(install.path() / "Data/file.esp"), "a file, not a folder");
  EXPECT_TRUE(fs::exists(locked / "orphan.pex"));
  EXPECT_FALSE(fs::exists(install.path() / "Data/Scripts/orphan.pex"));
  const auto lines = sink->last_formatted();
  auto has = [&](const std::string& line) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(line); }) != lines.end();
  };
  EXPECT_TRUE(has("warning prune: cannot read_dir \"" + (install.path() / "Data/file.esp").string() +
                  "\": Not a directory (os error 20)"));
  // An immutable folder yields error 1 and a read-only one yields error 13, depending on which
  // lock was applied above.
  EXPECT_TRUE(has("warning prune: failed to delete \"" + (locked / "orphan.pex").string() +
                  "\": Operation not permitted (os error 1)") ||
              has("warning prune: failed to delete \"" + (locked / "orphan.pex").string() +
                  "\": Permission denied (os error 13)"));
}

TEST(OrphanPruning, NoPrefixesTouchNothing) {
  manifest::ClientManifest m;
  m.files.push_back({"a", "x", 1, "/u"});
  // With no managed prefixes the install path is never read, so even a path that does not exist
  // gives 0.
  EXPECT_EQ(prune::orphans("/nonexistent/game", m), 0u);
}

// The launcher's own settings file is no release's to delete, however a prefix reaches it; a file
// of its name in another folder is an orphan like any other.
TEST(OrphanPruning, KeepsTheClientSettingsFileUnderEveryPrefixThatCoversIt) {
  // Every prefix reaches Data/Platform/Plugins, where the settings file lives according to the
  // expected listing.
  for (const char* prefix :
       {"Data", "Data/Platform", "/Data/Platform/", "Data\\Platform", "Data/Platform/Plugins"}) {
    SCOPED_TRACE(prefix);
    TempDir root("prune");
    const fs::path install = root.path() / "game";
    write(settings::settings_file(install), "{\"server-ip\": \"1.2.3.4\"}");
    write(install / "Data/Platform/Plugins/orphan.js", "o");
    write(install / "Data/Platform/Plugins/Old/embervale5-client-settings.txt", "not the launcher's");
    manifest::ClientManifest m;
    m.files.push_back({"Data/Platform/Plugins/embervale5-client.js", "x", 1, "/u"});
    m.managed_prefixes = {prefix};
    // The 2 are orphan.js and Old/embervale5-client-settings.txt. Only the settings file at
    // settings_file(install) is spared by its place, the emptied Old folder goes too, and the
    // listed client .js was never on disk.
    EXPECT_EQ(prune::orphans(install, m), 2u);
    EXPECT_EQ(listing(install),
              (std::vector<std::string>{"Data/", "Data/Platform/", "Data/Platform/Plugins/",
                                        "Data/Platform/Plugins/embervale5-client-settings.txt"}));
    EXPECT_EQ(read_file(settings::settings_file(install)), "{\"server-ip\": \"1.2.3.4\"}");
  }
}

// Pruning lists through the platform layer, which reaches below the classic path limit of Windows.
TEST(OrphanPruning, PrunesBelowAPathPastMaxPath) {
  TempDir install("prune");
  fs::path deep = install.path() / "Data/Scripts";
  // Five 52-character segments add 265 characters below Data/Scripts, enough to pass 260 on their
  // own.
  for (char c = 'a'; c < 'f'; ++c) deep /= std::string(52, c);
  ASSERT_GT(deep.native().size(), 260u);
  write(deep / "orphan.pex", "o");
  write(deep / "listed.pex", "l");
  write(deep / "Gone/orphan.pex", "o");
  manifest::ClientManifest m;
  // Built as a generic relative path, so the manifest entry uses forward slashes like the others.
  m.files.push_back(
      {(deep / "listed.pex").lexically_relative(install.path()).generic_string(), "x", 1, "/u"});
  m.managed_prefixes = {"Data/Scripts"};
  // The 2 are deep/orphan.pex and Gone/orphan.pex, and Gone itself is removed once it is empty.
  EXPECT_EQ(prune::orphans(install.path(), m), 2u);
  EXPECT_EQ(common::testing::names_in(deep), std::set<std::string>{"listed.pex"});
}
