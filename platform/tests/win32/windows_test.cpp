// What only the Windows layer does: the System32 taskkill, windows of a child process, a file
// held without delete sharing, replacing a running executable, the installer-only self-update
// and the game's voice-link block name.
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/self_update.h"
#include "platform/shm.h"
#include "platform/window.h"

#include "../contract/system.h"
#include "common/testing/files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;
using common::testing::TempDir;
using platform::testing::child_program;

namespace {

// Its output goes nowhere: a child holding the test's output open would keep ctest waiting.
proc::Child start_child(std::vector<std::string> args, fs::path program = child_program()) {
  return proc::spawn({.program = std::move(program),
                      .args = std::move(args),
                      .stdout_to = proc::Discard{},
                      .stderr_to = proc::Discard{}})
      .value();
}

TEST(SystemTool, TaskkillComesFromSystem32AndEndsAChild) {
  auto tool = proc::find_system_tool("taskkill");
  ASSERT_TRUE(tool) << tool.error().text();
  wchar_t system[MAX_PATH];
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_EQ(*tool, fs::path(system) / L"taskkill.exe");

  auto child = start_child({"sleep"});
  auto status = proc::run_system_tool("taskkill", {"/F", "/PID", std::to_string(child.pid())});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->success());
  // The child would sleep a minute; taskkill's own exit code for it differs between systems.
  std::optional<proc::ExitStatus> ended;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !ended && std::chrono::steady_clock::now() < deadline;) {
    ended = child.try_wait().value();
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "taskkill left the child running";

  EXPECT_FALSE(proc::find_system_tool("no-such-tool-here"));
}

TEST(Window, AChildsWindowIsFoundShownAndHidden) {
  const std::string title = "Embervale test window " + std::to_string(std::random_device{}());
  EXPECT_FALSE(platform::window::find_by_title(title));
  auto child = start_child({"window", title});
  std::optional<platform::window::Window> found;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !found && std::chrono::steady_clock::now() < deadline;) {
    found = platform::window::find_by_title(title);
    if (!found) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(found) << "no window titled " << title;
  EXPECT_TRUE(platform::window::is_visible(*found));
  platform::window::hide(*found);
  EXPECT_FALSE(platform::window::is_visible(*found));
  EXPECT_FALSE(platform::window::find_by_title(title + " and more")) << "titles match exactly";
  ASSERT_TRUE(child.kill());
  (void)child.wait();
}

TEST(Replace, AFileHeldWithoutDeleteSharingIsInUseAndStaysWhole) {
  TempDir dir("file-held");
  const fs::path folder = dir.path() / platform::known_folders::path_from_utf8("Edición");
  const fs::path target = folder / "plugin.dll";
  const fs::path incoming = folder / "plugin.part";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(platform::file::write_whole(target, "old contents"));
  ASSERT_TRUE(platform::file::write_whole(incoming, "new"));
  // What the game does with a plug-in it has loaded.
  HANDLE held =
      CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  auto replaced = platform::file::replace(incoming, target);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(),
            platform::known_folders::path_to_utf8(target) + " is in use by another program (os error 32)");
  CloseHandle(held);
  EXPECT_EQ(platform::file::read_whole(target).value(), "old contents");
  EXPECT_EQ(platform::file::read_whole(incoming).value(), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 2)
      << "nothing left beside them";

  ASSERT_TRUE(platform::file::replace(incoming, target)) << "and it goes through once released";
  EXPECT_EQ(platform::file::read_whole(target).value(), "new");
}

TEST(Replace, TheRunningExecutableIsMovedAsideAndReplaced) {
  TempDir dir("running-exe");
  const fs::path running = dir.path() / "launcher.exe";
  fs::copy_file(child_program(), running);
  auto child = start_child({"sleep"}, running);
  const fs::path incoming = dir.path() / "launcher.exe.new";
  ASSERT_TRUE(platform::file::write_whole(incoming, "the next version"));

  auto replaced = platform::file::replace(incoming, running);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(platform::file::read_whole(running).value(), "the next version");
  auto still = child.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the old executable keeps running";
  ASSERT_TRUE(child.kill());
  (void)child.wait();
}

TEST(SelfUpdate, TheInstallerPackageIsRefusedWithoutTouchingTheExecutable) {
  TempDir dir("self-update");
  const fs::path exe = dir.path() / "launcher.exe";
  ASSERT_TRUE(platform::file::write_whole(exe, "current"));
  const std::vector<std::uint8_t> package = {1, 2, 3};
  auto installed = platform::self_update::install(exe, package);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(platform::file::read_whole(exe).value(), "current");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::self_update::current_target().os, "windows");
}

TEST(Shm, TheVoiceLinkBlockIsSharedUnderTheNameTheGameOpens) {
  EXPECT_EQ(platform::shm::system_name("MumbleLink"), "MumbleLink");
  auto block = platform::shm::create_or_open("MumbleLink", 10580);
  ASSERT_TRUE(block) << block.error().text();
  auto status =
      proc::run_and_wait({.program = child_program(), .args = {"shm", "MumbleLink", "10580", "tick"}});
  ASSERT_TRUE(status && status->code() == 0);
  std::string seen(4, '\0');
  ASSERT_TRUE(block->read(0, std::as_writable_bytes(std::span(seen))));
  EXPECT_EQ(seen, "tick");
  EXPECT_FALSE(block->is_detached());
}

}  // namespace
