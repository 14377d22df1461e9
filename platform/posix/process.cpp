// Child processes on Linux: posix_spawn with an argv array, a pidfd for waiting and killing, and
// O_CLOEXEC on every descriptor so that concurrent spawns never leak one into another child.
// Exits are only ever collected through the child's own pidfd: never waitpid(-1), which would
// steal the status of children that other code holds.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace platform::process {

struct Child::State {
  pid_t pid;
  int pidfd;
  std::optional<ExitStatus> status;  // set once the exit has been collected
};

namespace {

// glibc 2.36 declares the pidfd calls without C linkage, so they are made as system calls. The
// kernel sets close-on-exec on every pidfd.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signalled(info.si_status);
}

// waitid on the pidfd, retried when a signal interrupts it; si_pid stays 0 when WNOHANG found
// the child still running.
Result<siginfo_t> wait_pidfd(int pidfd, int options) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | options) < 0) {
    if (errno != EINTR) return OsError::last();
  }
  return info;
}

class FileActions {
 public:
  FileActions() {
    m_error = ::posix_spawn_file_actions_init(&m_actions);
    m_initialised = m_error == 0;
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (m_initialised) ::posix_spawn_file_actions_destroy(&m_actions);
  }

  void open_null(int target, int flags) {
    note(::posix_spawn_file_actions_addopen(&m_actions, target, "/dev/null", flags, 0));
  }
  void dup_to(int fd, int target) { note(::posix_spawn_file_actions_adddup2(&m_actions, fd, target)); }
  void chdir(const std::filesystem::path& dir) {
    note(::posix_spawn_file_actions_addchdir_np(&m_actions, dir.c_str()));
  }
  void output(const Output& out, int target) {
    if (std::holds_alternative<Discard>(out)) open_null(target, O_WRONLY);
    if (const auto* file = std::get_if<ToFile>(&out)) dup_to(file->file->native(), target);
  }

  [[nodiscard]] int error() const { return m_error; }
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  void note(int rc) {
    if (m_error == 0) m_error = rc;
  }
  posix_spawn_file_actions_t m_actions{};
  int m_error = 0;
  bool m_initialised = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    m_error = ::posix_spawnattr_init(&m_attr);
    if (m_error != 0) return;
    // The child starts with no blocked signals and SIGPIPE at its default, whatever this
    // process (or a library in it) set up for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    note(::posix_spawnattr_setsigmask(&m_attr, &none));
    note(::posix_spawnattr_setsigdefault(&m_attr, &defaults));
    note(::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    m_initialised = true;
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (m_initialised) ::posix_spawnattr_destroy(&m_attr);
  }

  [[nodiscard]] int error() const { return m_error; }
  posix_spawnattr_t* get() { return &m_attr; }

 private:
  void note(int rc) {
    if (m_error == 0) m_error = rc;
  }
  posix_spawnattr_t m_attr{};
  int m_error = 0;
  bool m_initialised = false;
};

// The caller's environment with `overrides` set over it, as the NUL-terminated strings
// posix_spawn takes.
class Environment {
 public:
  explicit Environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      const bool replaced =
          std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
      if (!replaced) m_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) m_strings.push_back(name + "=" + value);
    for (auto& s : m_strings) m_pointers.push_back(s.data());
    m_pointers.push_back(nullptr);
  }
  char** get() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_strings;
  std::vector<char*> m_pointers;
};

}  // namespace

Child::Child(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    m_state = std::move(other.m_state);
  }
  return *this;
}

Child::~Child() {
  if (!m_state) return;
  const int fd = m_state->pidfd;
  if (m_state->status) {
    close_fd(fd);
    return;
  }
  try {
    std::thread([fd] {
      (void)wait_pidfd(fd, 0);
      close_fd(fd);
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until this process ends.
    close_fd(fd);
  }
}

std::uint32_t Child::pid() const {
  return static_cast<std::uint32_t>(m_state->pid);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (m_state->status) return m_state->status;
  auto info = wait_pidfd(m_state->pidfd, WNOHANG);
  if (!info) return info.error();
  if (info->si_pid == 0) return std::optional<ExitStatus>{};
  m_state->status = status_from(*info);
  return m_state->status;
}

Result<ExitStatus> Child::wait() {
  if (m_state->status) return *m_state->status;
  auto info = wait_pidfd(m_state->pidfd, 0);
  if (!info) return info.error();
  m_state->status = status_from(*info);
  return *m_state->status;
}

Result<void> Child::kill() {
  if (m_state->status) return {};
  if (pidfd_send_signal(m_state->pidfd, SIGKILL) < 0 && errno != ESRCH) return OsError::last();
  return {};
}

Result<void> check_spawn(const SpawnSpec& spec) {
  for (const auto& a : spec.args) {
    if (a.find('\0') != std::string::npos) return OsError(EINVAL, "an argument holds a NUL character");
  }
  struct stat st {};
  if (::stat(spec.program.c_str(), &st) != 0) return OsError::last();
  if (!S_ISREG(st.st_mode)) return OsError(EACCES);
  if (::access(spec.program.c_str(), X_OK) != 0) return OsError::last();

  // Linux's MAX_ARG_STRLEN: 32 pages per argument; ARG_MAX counts strings and pointers together.
  constexpr std::size_t max_arg_bytes = 32 * 4096;
  std::size_t total = spec.program.native().size() + 1 + sizeof(char*);
  for (const auto& a : spec.args) {
    if (a.size() + 1 > max_arg_bytes) return OsError(E2BIG);
    total += a.size() + 1 + sizeof(char*);
  }
  for (char** e = environ; *e != nullptr; ++e) total += std::strlen(*e) + 1 + sizeof(char*);
  if (const long limit = ::sysconf(_SC_ARG_MAX); limit > 0 && total > static_cast<std::size_t>(limit))
    return OsError(E2BIG);
  return {};
}

Result<Child> spawn(const SpawnSpec& spec) {
  if (auto checked = check_spawn(spec); !checked) return checked.error();
  FileActions actions;
  actions.open_null(STDIN_FILENO, O_RDONLY);
  actions.output(spec.stdout_to, STDOUT_FILENO);
  actions.output(spec.stderr_to, STDERR_FILENO);
  if (spec.working_dir) actions.chdir(*spec.working_dir);
  if (actions.error() != 0) return OsError(actions.error());
  SpawnAttributes attributes;
  if (attributes.error() != 0) return OsError(attributes.error());

  std::vector<std::string> owned;
  owned.reserve(spec.args.size() + 1);
  owned.push_back(spec.program.string());
  owned.insert(owned.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::optional<Environment> environment;
  if (!spec.environment.empty()) environment.emplace(spec.environment);

  pid_t pid = 0;
  // glibc reports a failed exec (missing program, no permission) here, not as an exit code.
  if (const int rc = ::posix_spawn(&pid, spec.program.c_str(), actions.get(), attributes.get(), argv.data(),
                                   environment ? environment->get() : environ);
      rc != 0) {
    return OsError(rc);
  }
  // The pid cannot be reused before its exit is collected, which only this Child does.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const OsError error = OsError::last();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  return Child(std::make_unique<Child::State>(Child::State{pid, pidfd, std::nullopt}));
}

Result<std::filesystem::path> find_system_tool(std::string_view name) {
  std::string search;
  if (const char* env = std::getenv("PATH"); env != nullptr) {
    search = env;
  } else {
    search.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, search.data(), search.size());
    search.resize(search.size() - 1);
  }
  std::string_view rest = search;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;  // an empty entry would mean the working folder: never for system tools
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return OsError(ENOENT);
}

Result<std::filesystem::path> find_program(std::string_view name) {
  return find_system_tool(name);
}

Result<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return OsError::last();
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // NUL-terminated entries, the program name first.
  std::vector<std::string> args;
  for (std::size_t start = all.find('\0'); start != std::string::npos && start + 1 < all.size();) {
    const auto end = all.find('\0', start + 1);
    args.push_back(all.substr(start + 1, end - start - 1));
    start = end;
  }
  return args;
}

std::uint32_t own_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace platform::process
