/*
 * Checks platform::process on POSIX. Windows command-line quoting is compared with exact texts and
 * round-tripped through split_windows_cmdline, a splitter in this file. Children run /bin/sh
 * scripts that write what they saw into files in a TempDir, which each case then reads back: the
 * arguments, environment, working folder, stdin, redirected output and inherited descriptors.
 * Other cases cover wait, try_wait, kill and the collection of dropped children. The SystemTool
 * fixture puts a temporary folder first on PATH, so scripts written there stand in for system
 * tools, and restores PATH afterwards.
 */
#include "platform/process.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

// CommandLineToArgvW's splitting rules (argv[0] read up to the next blank or closing quote,
// without escapes; the other arguments with the 2n / 2n+1 backslash rules), as the reference
// the quoting must round-trip through.
std::vector<std::string> split_windows_cmdline(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string first;
  // A quoted argv[0] runs up to the next quote, with backslashes taken literally.
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) first += line[i];
    if (i < line.size()) ++i;
  } else {
    // An unquoted argv[0] ends at the first blank or tab.
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) first += line[i];
  }
  out.push_back(first);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      // A run of backslashes is counted first, because its meaning depends on whether a quote
      // follows.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Before a quote, 2n backslashes give n and the quote then toggles quoting, while 2n+1
        // give n and a literal quote. For example, three backslashes and a quote give one
        // backslash and a quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
          continue;
        }
        // Inside quotes, two quotes in a row give one literal quote, and quoting stays on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // a doubled quote inside quotes
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      // Backslashes that are not before a quote are kept as they are.
      arg.append(backslashes, '\\');
      if (i >= line.size()) break;
      // A blank outside quotes ends the argument; inside quotes it is part of it.
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      arg += line[i++];
    }
    out.push_back(arg);
  }
  return out;
}

using common::testing::read_file;
using common::testing::TempDir;
using common::testing::write_script;

proc::Child spawn_sh(std::string script, std::vector<std::string> extra = {}) {
  // "sh" becomes $0, so the extra arguments are $1 onward and "$@" expands to exactly them.
  std::vector<std::string> args = {"-c", std::move(script), "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = proc::spawn({.program = "/bin/sh", .args = std::move(args)});
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  return std::move(*child);
}

}  // namespace

TEST(QuoteWindowsCmdline, ExactTextAndRoundTrip) {
  struct Case {
    std::vector<std::string> argv;
    std::string_view line;
  };
  // The cases show that arguments without blanks or quotes stay bare, trailing backslashes
  // included. An empty argument becomes "". Embedded quotes get a backslash, backslashes before a
  // quote are doubled, and a trailing backslash inside quotes is doubled so it cannot escape the
  // closing quote.
  const Case cases[] = {
      {{"C:\\bridge.exe", "--port", "19999"}, "C:\\bridge.exe --port 19999"},
      {{"C:\\Program Files\\b.exe", "x"}, "\"C:\\Program Files\\b.exe\" x"},
      {{"p", ""}, "p \"\""},
      {{"p", "Ana María"}, "p \"Ana María\""},
      {{"p", "a b\"c"}, "p \"a b\\\"c\""},
      {{"p", "x\" --mumble-host evil"}, "p \"x\\\" --mumble-host evil\""},
      {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
      {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
      {{"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
      {{"p", "tab\there"}, "p \"tab\there\""},
      {{"p", "\""}, "p \"\\\"\""},
      {{"p", "\\\\server\\share"}, "p \\\\server\\share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = proc::quote_windows_cmdline(c.argv);
    EXPECT_EQ(line, c.line);
    // Splitting the produced line must give back the same argv, including argv[0].
    EXPECT_EQ(split_windows_cmdline(line), c.argv);
  }
}

TEST(Spawn, PassesArgumentsUnchangedWithoutAShell) {
  TempDir dir;
  const auto out = dir.path() / "argv";
  // These include shell metacharacters; sh receives them as positional parameters, so none of them
  // is expanded.
  const std::vector<std::string> args = {"plain", "",           "a b\"c",    "$HOME",
                                         "*",     "; rm -rf x", "Ana María", "-x"};
  // Each argument is printed with a NUL after it, so empty arguments and ones holding blanks stay
  // visible in the file.
  auto child = spawn_sh("for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + out.string(), args);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  std::string expected;
  // std::string + char appends the NUL, which the expected text needs.
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(read_file(out), expected);
}

TEST(Spawn, EnvironmentEntriesAreSetOverTheCallers) {
  TempDir dir;
  ::setenv("EMBERVALE_KEPT", "kept", 1);
  ::setenv("EMBERVALE_REPLACED", "old", 1);
  const auto out = dir.path() / "env";
  // The spawn entries override and add to the caller's environment, while EMBERVALE_KEPT is simply
  // inherited. The grep -c counts how many EMBERVALE_REPLACED entries the child has; exactly one
  // must be there.
  auto child =
      proc::spawn({.program = "/bin/sh",
                   .args = {"-c",
                            "printf '%s|%s|%s' \"$EMBERVALE_KEPT\" \"$EMBERVALE_REPLACED\" "
                            "\"$EMBERVALE_ADDED\" > " +
                                out.string() + "; env | grep -c '^EMBERVALE_REPLACED=' >> " + out.string()},
                   .environment = {{"EMBERVALE_REPLACED", "new"}, {"EMBERVALE_ADDED", "it's $(x) ’"}}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  // The trailing "1\n" is the grep count; the added value arrives with its quote, $(x) and
  // non-ASCII character untouched.
  EXPECT_EQ(read_file(out), "kept|new|it's $(x) ’1\n");
  ::unsetenv("EMBERVALE_KEPT");
  ::unsetenv("EMBERVALE_REPLACED");
}

TEST(Spawn, WorkingFolderAndNullStdin) {
  TempDir dir;
  // read succeeds only if stdin yields a line; the null device gives end of file, so the script
  // exits with 0.
  auto child = proc::spawn({.program = "/bin/sh",
                            .args = {"-c", "pwd > where; if read line; then exit 3; fi; exit 0"},
                            .working_dir = dir.path()});
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0) << "stdin was not the null device";
  // The canonical path is used, so a temporary folder reached through a symlink still compares
  // equal to what pwd prints.
  EXPECT_EQ(read_file(dir.path() / "where"), fs::canonical(dir.path()).string() + "\n");
}

TEST(Spawn, OutputAppendsToAFileAcrossChildren) {
  TempDir dir;
  const auto log = dir.path() / "out.log";
  // The earlier line must survive, which shows the file is opened for append.
  std::ofstream(log) << "earlier\n";
  for (int i = 0; i < 2; ++i) {
    auto file = platform::file::open_for_append(log);
    ASSERT_TRUE(file);
    // stdout and stderr get two handles on the same append file, so each child's lines land after
    // everything written before them.
    auto copy = file->duplicate();
    ASSERT_TRUE(copy);
    auto child = proc::spawn(
        {.program = "/bin/sh",
         .args = {"-c", "echo out" + std::to_string(i) + "; echo err" + std::to_string(i) + " >&2"},
         .stdout_to = proc::ToFile{&*file},
         .stderr_to = proc::ToFile{&*copy}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
  }
  // Each child writes its out line before its err line, and the second child's lines follow the
  // first's.
  EXPECT_EQ(read_file(log), "earlier\nout0\nerr0\nout1\nerr1\n");
}

TEST(Spawn, OpenFilesAreNotInherited) {
  TempDir dir;
  auto file = platform::file::open_for_append(dir.path() / "f");
  ASSERT_TRUE(file);
  auto copy = file->duplicate();
  ASSERT_TRUE(copy);
  // Both the original descriptor and its duplicate are checked.
  for (int fd : {file->native(), copy->native()}) {
    SCOPED_TRACE(fd);
    // /proc/self/fd/N exists in the child only if descriptor N was inherited, and in that case the
    // script exits with 1.
    auto child = spawn_sh("test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; exit 0");
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
  }
}

TEST(Spawn, MissingProgramIsAnOsError) {
  auto child = proc::spawn({.program = "/nonexistent/embervale-mumble-bridge.exe"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code(), ENOENT);
  // The text is the system message followed by "(os error N)".
  EXPECT_EQ(child.error().text(), "No such file or directory (os error 2)");
}

TEST(Child, ExitCodeTryWaitAndKill) {
  auto quick = spawn_sh("exit 7");
  auto status = quick.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 7);
  EXPECT_FALSE(status->success());
  auto again = quick.try_wait();
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->code(), 7);
  // kill on a child whose exit was already collected still reports success.
  EXPECT_TRUE(quick.kill()) << "killing an ended child is not an error";

  // exec makes sleep replace the shell, so pid() is the process that gets killed.
  auto slow = spawn_sh("exec sleep 60");
  auto running = slow.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_GT(slow.pid(), 0u);
  ASSERT_TRUE(slow.kill());
  auto killed = slow.wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal(), SIGKILL);
  // A child ended by a signal has no exit code.
  EXPECT_FALSE(killed->code());
  // kill with signal 0 fails once the process's exit has been collected.
  EXPECT_EQ(::kill(static_cast<pid_t>(slow.pid()), 0), -1) << "the exit was collected";
}

TEST(Child, DroppedChildKeepsRunningAndLeavesNoZombie) {
  pid_t pid = 0;
  {
    auto child = spawn_sh("exec sleep 60");
    pid = static_cast<pid_t>(child.pid());
  }
  // Signal 0 only checks that the process still exists.
  ASSERT_EQ(::kill(pid, 0), 0) << "dropping the owner must not end the process";
  ::kill(pid, SIGKILL);
  // The reaper collects it; a zombie would keep /proc/<pid> forever.
  const auto proc_entry = fs::path("/proc") / std::to_string(pid);
  // Polls for up to 500 × 10 ms, which is 5 s.
  for (int i = 0; i < 500 && fs::exists(proc_entry); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(proc_entry));
}

class SystemTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // An unset PATH is saved as empty, so TearDown always has a value to restore.
    m_old_path = old != nullptr ? old : "";
    ::setenv("PATH", (m_bin.path().string() + ":" + m_old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", m_old_path.c_str(), 1); }

  TempDir m_bin;
  std::string m_old_path;
};

TEST_F(SystemTool, RunsTheToolFoundOnPathAndWaits) {
  const auto record = m_bin.path() / "taskkill.argv";
  // The fake tool records its arguments NUL-separated, prints noise and exits with 128. Its exit
  // code must come back unchanged.
  write_script(m_bin.path() / "taskkill", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " +
                                              record.string() + "; echo noise; exit 128");
  auto status = proc::run_system_tool("taskkill", {"/F", "/IM", "mumble.exe"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 128);
  // The explicit length 18 is needed because the literal holds NULs: 3 + 4 + 11 bytes for the
  // three NUL-terminated arguments.
  EXPECT_EQ(read_file(record), std::string("/F\0/IM\0mumble.exe\0", 18));
}

TEST_F(SystemTool, MissingToolIsAnOsError) {
  auto status = proc::run_system_tool("embervale-no-such-tool", {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), ENOENT);
}

TEST(OwnArguments, AreTheArgumentsAfterTheProgramName) {
  // Under ctest this runs with a --gtest_filter argument; what gtest saw is the reference.
  const std::vector<std::string> argv = ::testing::internal::GetArgvs();
  ASSERT_FALSE(argv.empty());
  auto args = proc::own_arguments();
  ASSERT_TRUE(args);
  // own_arguments leaves out argv[0].
  EXPECT_EQ(*args, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

TEST_F(SystemTool, FindProgramSearchesPathOnly) {
  write_script(m_bin.path() / "powershell", "exit 0");
  auto found = proc::find_program("powershell");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, m_bin.path() / "powershell");
  // A program in the working folder is not found through an empty PATH entry.
  ::setenv("PATH", ":", 1);
  const fs::path old = fs::current_path();
  fs::current_path(m_bin.path());
  auto missing = proc::find_program("powershell");
  // The old working folder is restored before the assertion, so a failure does not leave the
  // process in the temporary folder.
  fs::current_path(old);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}
