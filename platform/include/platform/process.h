// Child processes: started from an argv array (never through a shell), owned by a Child that can
// be asked without waiting whether it ended, waited for and killed; and the system tools
// (taskkill and the like) run by name and waited for.
#pragma once

#include "platform/file.h"
#include "platform/os_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::process {

// Where a child's standard output or error goes.
struct Inherit {};
struct Discard {};
struct ToFile {
  const file::Handle* file;  // borrowed for the spawn() call only; the child keeps its own copy
};
using Output = std::variant<Inherit, Discard, ToFile>;

// Whether a console program gets a console window of its own (Windows' CREATE_NO_WINDOW).
// Nothing on POSIX.
enum class ConsoleWindow { Default, None };

struct SpawnSpec {
  std::filesystem::path program;                          // run as given: no search, no shell
  std::vector<std::string> args = {};                     // UTF-8, after the program name
  std::optional<std::filesystem::path> working_dir = {};  // the caller's when absent
  Output stdout_to = Inherit{};
  Output stderr_to = Inherit{};
  ConsoleWindow window = ConsoleWindow::Default;
  // Names and values set in the child's environment over the caller's, which it otherwise
  // gets whole. Standard input is always the null device.
  std::vector<std::pair<std::string, std::string>> environment = {};
};

// How a child ended: an exit code, or (POSIX only) the signal that ended it.
class ExitStatus {
 public:
  [[nodiscard]] static ExitStatus exited(int code) { return ExitStatus(code, std::nullopt); }
  [[nodiscard]] static ExitStatus signalled(int signal) { return ExitStatus(std::nullopt, signal); }

  [[nodiscard]] std::optional<int> code() const { return m_code; }
  [[nodiscard]] std::optional<int> signal() const { return m_signal; }
  [[nodiscard]] bool success() const { return m_code == 0; }

 private:
  ExitStatus(std::optional<int> code, std::optional<int> signal) : m_code(code), m_signal(signal) {}
  std::optional<int> m_code;
  std::optional<int> m_signal;
};

// Owns a started child: its pidfd here, its process and thread handles on Windows. Destroying
// a Child closes them and does not end the process; on POSIX a reaper thread then collects
// its exit so that it leaves no zombie. Not thread-safe: callers hold their own lock.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] std::uint32_t pid() const;
  // The exit status once the child has ended, without waiting; nullopt while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended.
  [[nodiscard]] Result<ExitStatus> wait();
  // Ends the child forcibly (SIGKILL, TerminateProcess). A child that already ended is not
  // an error.
  [[nodiscard]] Result<void> kill();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  friend Result<Child> spawn(const SpawnSpec& spec);
  std::unique_ptr<State> m_state;
};

// What spawn() would refuse, found before anything is started: a program that cannot be run
// (missing, not a file, not executable), an argument holding a NUL character, or a command line
// beyond the system's limit (32,767 UTF-16 units on Windows; here 128 KiB per argument and
// ARG_MAX for all of them with the environment).
[[nodiscard]] Result<void> check_spawn(const SpawnSpec& spec);

// Starts the child after check_spawn(spec) passed.
[[nodiscard]] Result<Child> spawn(const SpawnSpec& spec);

// Where the system program `name` is: the first executable `name` on PATH here (empty entries
// skipped), %SystemRoot%\System32\<name>.exe on Windows. Fails when there is none.
[[nodiscard]] Result<std::filesystem::path> find_system_tool(std::string_view name);

// Starts a child and waits for it to end.
[[nodiscard]] inline Result<ExitStatus> run_and_wait(const SpawnSpec& spec) {
  auto child = spawn(spec);
  if (!child) return child.error();
  return child->wait();
}

// What starts a program and waits for it: run_and_wait, or in tests a runner that answers with
// exit codes only Windows produces.
using Runner = std::function<Result<ExitStatus>(const SpawnSpec&)>;

// The program `name` as the platform's program search finds it: here the first executable
// `name` in PATH (an empty entry never means the working folder); on Windows SearchPathW's
// search, with ".exe" added when `name` has no extension.
[[nodiscard]] Result<std::filesystem::path> find_program(std::string_view name);

// Runs the system program `name` and waits for it: the first executable `name` on PATH here,
// %SystemRoot%\System32\<name>.exe on Windows. No console window; its output is discarded. Never
// kills by name itself: the tool does whatever it does.
[[nodiscard]] Result<ExitStatus> run_system_tool(std::string_view name, const std::vector<std::string>& args);

// The arguments this process was started with, after the program name (UTF-8).
[[nodiscard]] Result<std::vector<std::string>> own_arguments();

// The id of this process.
[[nodiscard]] std::uint32_t own_id();

// The Windows command line that CommandLineToArgvW and the C run time split back into `argv`
// (UTF-8 in, UTF-8 out; the quoting characters are ASCII, so widening afterwards is exact).
// argv[0] is the program name, which Windows reads without escapes: it is quoted when it is
// empty or holds a blank, and must hold no quotation mark (no Windows file name does). Pure;
// the Win32 spawn uses it, and it is tested on every platform.
inline std::string quote_windows_cmdline(std::span<const std::string> argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) out += ' ';
    if (i == 0) {
      const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
      out += quote ? '"' + arg + '"' : arg;
      continue;
    }
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += arg;
      continue;
    }
    // Backslashes are literal unless they precede a quotation mark: double those, and the
    // ones before the closing quote.
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace platform::process
