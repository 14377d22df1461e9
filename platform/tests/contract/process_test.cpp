// Child processes on both systems, through the test child: arguments that need quoting on
// Windows arrive unchanged, environment overrides, output to a file, exit codes, kill and the
// non-waiting exit query.
#include "platform/process.h"

#include "common/testing/files.h"
#include "platform/file.h"
#include "platform/known_folders.h"
#include "system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proc = platform::process;
using common::testing::TempDir;
using platform::known_folders::path_to_utf8;
using platform::testing::child_program;

namespace {

// Only the program and arguments are set here; each test fills in any other field of the spec
// itself.
proc::SpawnSpec child(std::vector<std::string> args) {
  return proc::SpawnSpec{.program = child_program(), .args = std::move(args)};
}

// A failed read becomes text holding the error, so a failing EXPECT_EQ shows why the file could
// not be read.
std::string read_whole(const std::filesystem::path& path) {
  auto text = platform::file::read_whole(path);
  return text ? *text : "<unreadable: " + text.error().text() + ">";
}

TEST(Spawn, ArgumentsArriveUnchanged) {
  // The arguments cover embedded quotes, backslashes before a quote and at the end, an empty
  // argument, tabs, spaces and non-ASCII text. An argument is lost or changed when quoting on a
  // command line goes wrong.
  const std::vector<std::string> args = {
      "plain",      "with space",     "tab\there",    "quote\"inside",
      "\"quoted\"", "back\\slash",    "trail\\",      "two\\\\\"before quote",
      "",           "Edición 日本 ü", "-x=\"a b\"\\",
  };
  TempDir dir("spawn-args");
  const auto out = dir.path() / "args";
  // The child writes every argument after the output path, each ended by a NUL. An empty argument
  // therefore shows up as a lone NUL, and the argument count can be checked.
  std::vector<std::string> all = {"args", path_to_utf8(out)};
  all.insert(all.end(), args.begin(), args.end());
  auto status = proc::run_and_wait(child(all));
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(status->code(), 0);
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(read_whole(out), expected);
}

TEST(Spawn, EnvironmentEntriesAreSetOverTheCallersAndTheRestIsInherited) {
  TempDir dir("spawn-env");
  platform::testing::set_environment("EMBERVALE_TEST_INHERITED", "heredado ü");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* expected;
  };
  // Four cases: a new variable from the overrides; an inherited variable untouched by an unrelated
  // override; an inherited variable replaced by an override; and an unset variable, reported as
  // "<unset>". Each case overwrites the same output file.
  const Case cases[] = {
      {"EMBERVALE_TEST_SET", {{"EMBERVALE_TEST_SET", "Edición 日本"}}, "Edición 日本"},
      {"EMBERVALE_TEST_INHERITED", {{"EMBERVALE_TEST_SET", "x"}}, "heredado ü"},
      {"EMBERVALE_TEST_INHERITED", {{"EMBERVALE_TEST_INHERITED", "over"}}, "over"},
      {"EMBERVALE_TEST_UNSET", {}, "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto out = dir.path() / "env";
    auto spec = child({"env", c.name, path_to_utf8(out)});
    spec.environment = c.environment;
    auto status = proc::run_and_wait(spec);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(read_whole(out), c.expected);
  }
}

TEST(Spawn, OutputToAFileAppendsAcrossChildrenWithoutAConsoleWindow) {
  TempDir dir("spawn-out");
  const auto log = dir.path() / "child.log";
  auto file = platform::file::open_for_append(log);
  ASSERT_TRUE(file) << file.error().text();
  // Both children write through the one append handle, so "one " followed by "two" shows that the
  // second child appends instead of truncating.
  for (const char* text : {"one ", "two"}) {
    auto spec = child({"print", text});
    spec.stdout_to = proc::ToFile{&*file};
    spec.window = proc::ConsoleWindow::None;
    auto status = proc::run_and_wait(spec);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->success());
  }
  EXPECT_EQ(read_whole(log), "one two");
}

TEST(Child, ExitCodesComeBackAsGiven) {
  // success() must hold only for code 0, and every other code must come back unchanged.
  for (int code : {0, 1, 42, 255}) {
    auto status = proc::run_and_wait(child({"exit", std::to_string(code)}));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->code(), code);
    EXPECT_EQ(status->success(), code == 0);
  }
}

// The child sleeps for a minute, so try_wait must return an empty result at once. After kill and
// wait, try_wait reports the ended status, and a repeated kill still succeeds.
TEST(Child, TryWaitDoesNotWaitAndKillEndsTheChild) {
  auto spec = child({"sleep"});
  spec.stdout_to = proc::Discard{};  // nothing of the test's own kept open if the kill fails
  spec.stderr_to = proc::Discard{};
  auto running = proc::spawn(spec);
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_NE(running->pid(), 0u);
  auto early = running->try_wait();
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(running->kill());
  auto status = running->wait();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(platform::testing::ended_by_kill(*status));
  auto late = running->try_wait();
  ASSERT_TRUE(late && late->has_value());
  EXPECT_TRUE(running->kill()) << "a second kill of an ended child is no error";
}

// check_spawn must refuse a missing program without starting it, and spawn must refuse it as well.
TEST(Spawn, AMissingProgramIsRefusedBeforeAnythingStarts) {
  TempDir dir("spawn-missing");
  const proc::SpawnSpec spec{.program = dir.path() / "nothing-here"};
  auto checked = proc::check_spawn(spec);
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().message().empty());
  EXPECT_FALSE(proc::spawn(spec));
}

}  // namespace
