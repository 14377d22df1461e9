// What only the Windows layer does: the System32 taskkill, windows of a child process, a file
// held without delete sharing, replacing a running executable or a loaded module (whose old file
// never comes back), a replace killed between its steps and recovered, the installer-only
// self-update and the game's voice-link block name.
//
// Wine 8 refuses the one-step rename (SetFileInformationByHandle with FileRenameInfoEx fails
// with ERROR_INVALID_PARAMETER), so under wine every replace of a file held open takes the
// move-aside fallback that these cases recover from.
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/self_update.h"
#include "platform/shm.h"
#include "platform/window.h"

#include "../../win32/replace_steps.h"
#include "../contract/system.h"
#include "common/testing/files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;
using common::testing::names_in;
using common::testing::TempDir;
using platform::known_folders::path_to_utf8;
using platform::testing::child_program;

namespace {

// Its output goes nowhere: a child holding the test's output open would keep ctest waiting.
proc::Child start_child(std::vector<std::string> args, fs::path program = child_program()) {
  // Both output streams are discarded rather than shared with the test, and the spawn's result is
  // unwrapped with value(), so callers get the child itself and never an error.
  return proc::spawn({.program = std::move(program),
                      .args = std::move(args),
                      .stdout_to = proc::Discard{},
                      .stderr_to = proc::Discard{}})
      .value();
}

// Checks that the tool's path is exactly taskkill.exe in the directory GetSystemDirectoryW
// reports. It then uses taskkill to force-kill a sleeping child by its pid and confirms the child
// ends. A made-up tool name must not resolve.
TEST(SystemTool, TaskkillComesFromSystem32AndEndsAChild) {
  auto tool = proc::find_system_tool("taskkill");
  ASSERT_TRUE(tool) << tool.error().text();
  wchar_t system[MAX_PATH];
  // GetSystemDirectoryW returns 0 on failure and otherwise the length it wrote, so any nonzero
  // value means `system` holds the path.
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_EQ(*tool, fs::path(system) / L"taskkill.exe");

  auto child = start_child({"sleep"});
  // /F forces the end and /PID names the child by its numeric id. Only the tool's own run and exit
  // are checked here, not the child's exit code.
  auto status = proc::run_system_tool("taskkill", {"/F", "/PID", std::to_string(child.pid())});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->success());
  // The child would sleep a minute; taskkill's own exit code for it differs between systems.
  std::optional<proc::ExitStatus> ended;
  // Polls every 50 ms for up to 10 s, so about 200 tries. try_wait gives an empty optional while
  // the child still runs.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !ended && std::chrono::steady_clock::now() < deadline;) {
    ended = child.try_wait().value();
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "taskkill left the child running";

  // A name with no matching tool gives a failed result instead of some other program found on the
  // search path.
  EXPECT_FALSE(proc::find_system_tool("no-such-tool-here"));
}

TEST(Window, AChildsWindowIsFoundShownAndHidden) {
  // The random suffix keeps a window left over from another run from matching. The lookup before
  // the spawn proves that a later match can only be the child's window.
  const std::string title = "Embervale test window " + std::to_string(std::random_device{}());
  EXPECT_FALSE(platform::window::find_by_title(title));
  auto child = start_child({"window", title});
  std::optional<platform::window::Window> found;
  // The child needs time to create its window, so the loop polls every 50 ms for up to 20 s before
  // giving up.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !found && std::chrono::steady_clock::now() < deadline;) {
    found = platform::window::find_by_title(title);
    if (!found) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(found) << "no window titled " << title;
  EXPECT_TRUE(platform::window::is_visible(*found));
  platform::window::hide(*found);
  EXPECT_FALSE(platform::window::is_visible(*found));
  // A longer title that begins with the real one must not match, which shows the lookup is not a
  // prefix search.
  EXPECT_FALSE(platform::window::find_by_title(title + " and more")) << "titles match exactly";
  // The child is killed and then waited on, so it does not outlive the test.
  ASSERT_TRUE(child.kill());
  (void)child.wait();
}

TEST(Replace, AFileHeldWithoutDeleteSharingIsInUseAndStaysWhole) {
  TempDir dir("file-held");
  // The folder name is not ASCII, so the path has to survive the UTF-8 conversions. It also shows
  // up that way in the expected error text below.
  const fs::path folder = dir.path() / platform::known_folders::path_from_utf8("Edición");
  const fs::path target = folder / "plugin.dll";
  const fs::path incoming = folder / "plugin.part";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(platform::file::write_whole(target, "old contents"));
  ASSERT_TRUE(platform::file::write_whole(incoming, "new"));
  // What the game does with a plug-in it has loaded.
  HANDLE held =
      CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The handle shares read access but not delete access, so any rename or delete of `target` fails
  // with a sharing violation (os error 32) until it is closed.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  auto replaced = platform::file::replace(incoming, target);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(),
            platform::known_folders::path_to_utf8(target) + " is in use by another program (os error 32)");
  CloseHandle(held);
  EXPECT_EQ(platform::file::read_whole(target).value(), "old contents");
  EXPECT_EQ(platform::file::read_whole(incoming).value(), "new");
  // Exactly two entries remain, plugin.dll and plugin.part: the failed replace left no moved-aside
  // or temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 2)
      << "nothing left beside them";

  // The same `incoming` is used again after the handle is closed, which relies on the failed
  // attempt having left it in place.
  ASSERT_TRUE(platform::file::replace(incoming, target)) << "and it goes through once released";
  EXPECT_EQ(platform::file::read_whole(target).value(), "new");
}

TEST(Replace, TheRunningExecutableIsMovedAsideAndReplaced) {
  TempDir dir("running-exe");
  const fs::path running = dir.path() / "launcher.exe";
  fs::copy_file(child_program(), running);
  // The child runs from the copied `launcher.exe`, so that file is the image of a live process
  // when it is replaced.
  auto child = start_child({"sleep"}, running);
  const fs::path incoming = dir.path() / "launcher.exe.new";
  ASSERT_TRUE(platform::file::write_whole(incoming, "the next version"));

  auto replaced = platform::file::replace(incoming, running);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(platform::file::read_whole(running).value(), "the next version");
  auto still = child.try_wait();
  ASSERT_TRUE(still);
  // try_wait succeeding with an empty optional means the child is still alive after its file was
  // swapped out from under it.
  EXPECT_FALSE(still->has_value()) << "the old executable keeps running";
  ASSERT_TRUE(child.kill());
  (void)child.wait();
}

TEST(Replace, AModuleLoadedFromTheTargetIsReplacedAndItsOldFileGoesOnceReleased) {
  TempDir dir("loaded-module");
  const fs::path target = dir.path() / "plugin.dll";
  // platform_test_module.dll exports embervale_test_module, which GetProcAddress looks up below.
  fs::copy_file(platform::known_folders::executable_dir().value() / "platform_test_module.dll", target);
  HMODULE module = LoadLibraryW(target.c_str());
  ASSERT_NE(module, nullptr);
  // unique_sibling gives a fresh name beside the target with the ".part" suffix, in the same
  // folder as the target.
  const fs::path incoming = platform::file::unique_sibling(target, ".part");
  ASSERT_TRUE(platform::file::write_whole(incoming, "the next version"));

  auto replaced = platform::file::replace(incoming, target);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(platform::file::read_whole(target).value(), "the next version");
  EXPECT_NE(GetProcAddress(module, "embervale_test_module"), nullptr) << "the loaded module stays usable";
  // While loaded, the old file cannot be deleted; the name keeps the new one.
  ASSERT_TRUE(platform::file::recover_interrupted_replaces(dir.path()));
  // The recovery run while the module is loaded still succeeds, and it must keep the new contents
  // at the name, not restore the old file.
  EXPECT_EQ(platform::file::read_whole(target).value(), "the next version");

  FreeLibrary(module);
  auto recovered = platform::file::recover_interrupted_replaces(dir.path());
  ASSERT_TRUE(recovered) << recovered.error().text();
  // Once the module is freed, the old file can be deleted, and the folder holds only the target.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plugin.dll"});
  EXPECT_EQ(platform::file::read_whole(target).value(), "the next version");
}

// The old file of a replace whose new file arrived is never put back, even once the name is empty
// again (a prune, the player removing a mod): whether the replace ran to its end with the old file
// loaded, or was killed after the move in and the game loaded the old file before the next start.
TEST(Replace, AMovedAsideModuleNeverComesBackOnceItsReplaceFinished) {
  const fs::path module_file = platform::known_folders::executable_dir().value() / "platform_test_module.dll";
  struct Case {
    std::string name;
    // Leaves "the next version" at `target` and the old module loaded from a file beside it.
    std::function<HMODULE(const fs::path& target)> leave;
  };
  // Both cases end in the same state: the new contents at the target and the old module loaded
  // from a file beside it. The first gets there through a real replace; the second builds by hand
  // what a killed replace would leave.
  const Case cases[] = {
      {"the replace ran to its end",
       [&](const fs::path& target) {
         fs::copy_file(module_file, target);
         HMODULE module = LoadLibraryW(target.c_str());
         const fs::path incoming = platform::file::unique_sibling(target, ".part");
         EXPECT_TRUE(platform::file::write_whole(incoming, "the next version"));
         auto replaced = platform::file::replace(incoming, target);
         EXPECT_TRUE(replaced) << replaced.error().text();
         return module;
       }},
      {"killed after the move in",
       [&](const fs::path& target) {
         // The ".replaced" sibling is the name recovery looks for as a moved-aside old file.
         const fs::path aside = platform::file::unique_sibling(target, ".replaced");
         fs::copy_file(module_file, aside);
         EXPECT_TRUE(platform::file::write_whole(target, "the next version"));
         return LoadLibraryW(aside.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("module-aside");
    const fs::path target = dir.path() / "plugin.dll";
    HMODULE module = c.leave(target);
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(platform::file::recover_interrupted_replaces(dir.path()));
    EXPECT_EQ(platform::file::read_whole(target).value(), "the next version");
    // Two names remain: the target and the old module, which cannot be deleted while it is loaded.
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the old module stays while loaded";

    // Once the target is removed, the name is empty again. Recovery must still not move the old
    // module back into it, because its replace already delivered a new file.
    ASSERT_TRUE(platform::file::remove(target));
    auto recovered = platform::file::recover_interrupted_replaces(dir.path());
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_FALSE(fs::exists(target)) << "the old module came back";

    FreeLibrary(module);
    ASSERT_TRUE(platform::file::recover_interrupted_replaces(dir.path()));
    // Once the module is freed, recovery deletes the old file, and nothing is left in the folder.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
  }
}

TEST(Replace, AReplaceKilledWhileInterruptedBetweenItsStepsLeavesTheOldFileToTheNextStart) {
  TempDir dir("replace-killed");
  // The signal file lives in its own folder so it never counts among the names in `dir`.
  TempDir signals("replace-signals");
  const fs::path target = dir.path() / "embervale-installed.json";
  // What replace_whole writes before it replaces.
  const fs::path incoming = platform::file::unique_sibling(target, ".tmp");
  const fs::path ready = signals.path() / "aside";
  ASSERT_TRUE(platform::file::write_whole(target, "old contents"));
  ASSERT_TRUE(platform::file::write_whole(incoming, "new"));

  auto child =
      start_child({"replace-paused", path_to_utf8(incoming), path_to_utf8(target), path_to_utf8(ready)});
  // The test expects the child to create `ready` only after it has moved the target aside. It
  // polls every 20 ms for up to 20 s.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !fs::exists(ready) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(ready)) << "the child never reached the step between";
  EXPECT_FALSE(fs::exists(target)) << "the old file is aside";
  ASSERT_TRUE(child.kill());
  (void)child.wait();
  // The two files are the moved-aside old file and the `.tmp` file that was never moved in.
  EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the moved-aside file and the temporary one";

  // What the next start does first in the folder.
  auto recovered = platform::file::recover_interrupted_replaces(dir.path());
  ASSERT_TRUE(recovered) << recovered.error().text();
  // The new file never reached the name, so recovery puts the old contents back and also removes
  // the leftover temporary file.
  EXPECT_EQ(platform::file::read_whole(target).value(), "old contents");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"embervale-installed.json"});
}

TEST(Replace, AFailedMoveInPutsTheOldFileBackOrSaysWhereItIsKept) {
  struct Case {
    std::string name;
    // Runs between the two steps: what makes the move-in fail.
    std::function<void(const fs::path& incoming, const fs::path& target)> between;
    std::string target_after;
  };
  // In the first case the move-in finds nothing to move, so the old file can go back. In the
  // second, the name is already taken, so the old file stays aside and the error says where it is
  // kept.
  const Case cases[] = {
      {"the new file went away", [](const fs::path& incoming, const fs::path&) { fs::remove(incoming); },
       "old contents"},
      {"another writer took the name",
       [](const fs::path&, const fs::path& target) {
         ASSERT_TRUE(platform::file::write_whole(target, "other"));
       },
       "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("replace-failed");
    const fs::path target = dir.path() / "settings.json";
    const fs::path incoming = dir.path() / "settings.json.part";
    ASSERT_TRUE(platform::file::write_whole(target, "old contents"));
    ASSERT_TRUE(platform::file::write_whole(incoming, "new"));
    std::optional<platform::file::Handle> reader = platform::file::open_read_shared(target).value();

    auto replaced =
        platform::win32::replace_moving_aside(incoming, target, [&] { c.between(incoming, target); });
    ASSERT_FALSE(replaced);
    // The reader is released before the target is read back and before recovery runs.
    reader.reset();
    EXPECT_EQ(platform::file::read_whole(target).value(), c.target_after);
    // For "old contents", kept_aside is false and the message must not mention a kept file. For
    // "other", it is true and the message must mention it.
    const bool kept_aside = c.target_after != "old contents";
    EXPECT_EQ(replaced.error().message().find("the old file is kept as ") != std::string::npos, kept_aside)
        << replaced.error().message();
    // The kept file holds the old contents until the recovery finds a whole file at the name.
    ASSERT_TRUE(platform::file::recover_interrupted_replaces(dir.path()));
    EXPECT_EQ(platform::file::read_whole(target).value(), c.target_after);
    EXPECT_EQ(names_in(dir.path()).count("settings.json"), 1u);
    // After recovery, no ".replaced" file remains. In the second case the kept file is dropped
    // because a whole file already holds the name.
    for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.ends_with(".replaced")) << name;
  }
}

TEST(RecoverInterruptedReplaces, AMovedAsideFileThatCannotGoBackStaysAndIsNamed) {
  TempDir dir("recover-held");
  const fs::path target = dir.path() / "plugin.dll";
  const fs::path aside = platform::file::unique_sibling(target, ".replaced");
  ASSERT_TRUE(platform::file::write_whole(aside, "old contents"));
  // Held without delete sharing: it cannot be renamed.
  HANDLE held = CreateFileW(aside.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto recovered = platform::file::recover_interrupted_replaces(dir.path());
  // The handle is closed before the asserts, so a failed ASSERT cannot return with the file still
  // held.
  CloseHandle(held);
  ASSERT_FALSE(recovered);
  // The expected text ends in os error 32, ERROR_SHARING_VIOLATION, the same code used to build
  // the message part.
  EXPECT_EQ(recovered.error().text(), "cannot put " + path_to_utf8(aside) +
                                          " back: " + platform::OsError(ERROR_SHARING_VIOLATION).message() +
                                          " (os error 32)");
  EXPECT_EQ(platform::file::read_whole(aside).value(), "old contents");

  // The second run, after the handle is released, moves the file back to plugin.dll.
  ASSERT_TRUE(platform::file::recover_interrupted_replaces(dir.path())) << "and it goes back once released";
  EXPECT_EQ(platform::file::read_whole(target).value(), "old contents");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plugin.dll"});
}

TEST(SelfUpdate, TheInstallerPackageIsRefusedWithoutTouchingTheExecutable) {
  TempDir dir("self-update");
  const fs::path exe = dir.path() / "launcher.exe";
  ASSERT_TRUE(platform::file::write_whole(exe, "current"));
  const std::vector<std::uint8_t> package = {1, 2, 3};
  auto installed = platform::self_update::install(exe, package);
  ASSERT_FALSE(installed);
  // On this platform the install is refused with ERROR_CALL_NOT_IMPLEMENTED. The checks below
  // confirm that the executable is unchanged and that no staging file was created.
  EXPECT_EQ(installed.error().code(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(platform::file::read_whole(exe).value(), "current");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::self_update::current_target().os, "windows");
}

TEST(Shm, TheVoiceLinkBlockIsSharedUnderTheNameTheGameOpens) {
  // The name goes to the system unchanged, so it matches the name the game opens.
  EXPECT_EQ(platform::shm::system_name("MumbleLink"), "MumbleLink");
  auto block = platform::shm::create_or_open("MumbleLink", 10580);
  ASSERT_TRUE(block) << block.error().text();
  // The child opens the same 10580-byte block by name and is given "tick" to put there. Exit code
  // 0 means it did so.
  auto status =
      proc::run_and_wait({.program = child_program(), .args = {"shm", "MumbleLink", "10580", "tick"}});
  ASSERT_TRUE(status && status->code() == 0);
  // Four bytes, the length of "tick", are read from offset 0 of the block.
  std::string seen(4, '\0');
  ASSERT_TRUE(block->read(0, std::as_writable_bytes(std::span(seen))));
  EXPECT_EQ(seen, "tick");
  // The block is still attached after the child has opened it, written to it and exited.
  EXPECT_FALSE(block->is_detached());
}

}  // namespace
