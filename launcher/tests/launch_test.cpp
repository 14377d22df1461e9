/*
 * Drives the launch_game and kill_skyrim commands through a TestApp and checks their answers and
 * side effects with shell scripts placed where the commands look. launch_game must return null at
 * once and start the loader in the install folder with no arguments and the inherited environment.
 * The loader must outlive the call, and launch failures come back as rejection texts. kill_skyrim
 * calls taskkill once per process name in a fixed order and sorts each name into killed or
 * not_running by exit status. It succeeds even when taskkill cannot be found.
 */
#include "src/launch.h"
#include "src/process.h"

#include "test_app.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

using namespace app_lib::testing;
namespace fs = std::filesystem;

TEST(LaunchGame, StartsTheLoaderInTheGameFolderAndLetsItRun) {
  TestApp app;
  TempDir game;
  const fs::path record = app.records() / "loader";
  ScopedEnv mark("EMBERVALE_LOADER_MARK", "inherited");
  // The fake records its folder, its argument count, an inherited variable and its pid, then stays.
  write_script(game.path() / "skse64_loader.exe",
               "printf '%s\\n%s\\n%s\\n%s' \"$PWD\" \"$#\" \"$EMBERVALE_LOADER_MARK\" \"$$\" > " +
                   record.string() + ".tmp\nmv " + record.string() + ".tmp " + record.string() +
                   "\nexec sleep 5");
  // The loader sleeps five seconds, so a launch that waited for it would break the two-second
  // bound checked below.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(app.call("launch_game", R"({"installPath":")" + game.path().string() + "\"}").outcome),
            resolved("null"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "the launch waited for the loader";
  // The script writes a .tmp file and then renames it, so once the record exists all four lines
  // are in it.
  ASSERT_TRUE(wait_for_file(record));
  const std::string lines = read_file(record);
  // The pid is the text after the last newline. The three lines before it are compared as one
  // string against the canonical folder path, an argument count of 0 and the inherited mark.
  const auto pid = static_cast<pid_t>(std::stoi(lines.substr(lines.rfind('\n') + 1)));
  EXPECT_EQ(lines.substr(0, lines.rfind('\n')), fs::canonical(game.path()).string() + "\n0\ninherited");
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(pid))) << "the loader must outlive the call";
  ::kill(pid, SIGKILL);
}

TEST(LaunchGame, Failures) {
  TestApp app;
  TempDir game;
  const std::string install = game.path().string();
  EXPECT_EQ(describe(app.call("launch_game", R"({"installPath":")" + install + "\"}").outcome),
            rejected("skse64 not detected at " + install + "/skse64_loader.exe"));
  // A trailing separator gives no doubled one in the path looked for.
  EXPECT_EQ(describe(app.call("launch_game", R"({"installPath":")" + install + "/\"}").outcome),
            rejected("skse64 not detected at " + install + "/skse64_loader.exe"));
  write_script(game.path() / "skse64_loader.exe", "exit 0");
  // Owner read and write with no execute bit, so starting the loader fails with the permission
  // error reported below.
  fs::permissions(game.path() / "skse64_loader.exe", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(describe(app.call("launch_game", R"({"installPath":")" + install + "\"}").outcome),
            rejected("io: Permission denied (os error 13)"));
  EXPECT_EQ(
      describe(app.call("launch_game", "{}").outcome),
      rejected(
          "invalid args `installPath` for command `launch_game`: command launch_game missing required key "
          "installPath"));
}

TEST(KillSkyrim, EachNameThroughTaskkillInOrder) {
  TestApp app;
  // This taskkill ends only the game itself.
  const std::string log = (app.records() / "taskkill.log").string();
  // Each run appends its arguments NUL-separated and then a newline. $3 is the image name after /F
  // /IM: only that game image exits 0, and every other name gets 128, which the command reports as
  // not_running.
  write_script(app.bin_dir() / "taskkill", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> " + log +
                                               "\necho >> " + log +
                                               "\n[ \"$3\" = SkyrimSE.exe ] && exit 0\nexit 128");
  EXPECT_EQ(
      describe(app.call("kill_skyrim", "{}").outcome),
      resolved(R"({"killed":["SkyrimSE.exe"],"not_running":["skse64_loader.exe","SkyrimSELauncher.exe"]})"));
  EXPECT_EQ(app.taskkill_runs(),
            (std::vector<std::vector<std::string>>{{"/F", "/IM", "SkyrimSE.exe"},
                                                   {"/F", "/IM", "skse64_loader.exe"},
                                                   {"/F", "/IM", "SkyrimSELauncher.exe"}}));

  // No taskkill at all: nothing was ended, and the call still succeeds.
  TempDir empty;
  // With PATH holding only an empty folder, taskkill cannot be found, and every name lands in
  // not_running.
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(
      describe(app.call("kill_skyrim", "{}").outcome),
      resolved(R"({"killed":[],"not_running":["SkyrimSE.exe","skse64_loader.exe","SkyrimSELauncher.exe"]})"));
}
