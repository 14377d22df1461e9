// Child processes on Windows: CreateProcessW with a quoted command line, the standard handles
// passed through STARTF_USESTDHANDLES, and PROC_THREAD_ATTRIBUTE_HANDLE_LIST so that a child
// inherits exactly those three handles and nothing else this process has open.
#include "platform/process.h"

#include "platform/known_folders.h"

#include "long_path.h"
#include "wide_text.h"

#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <optional>

namespace platform::process {

// Owns the process and thread handles from CreateProcessW and closes both with the Child; copying
// is deleted so each is closed exactly once.
struct Child::State {
  HANDLE process;
  HANDLE thread;
  DWORD pid;
  std::optional<ExitStatus> status;

  State(HANDLE p, HANDLE t, DWORD id) : process(p), thread(t), pid(id) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    CloseHandle(thread);
    CloseHandle(process);
  }
};

namespace {

using win32::long_form;
using win32::widen;

// The inheritable copies of a child's standard handles; closed once the child has its own.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  // Runs on every return from spawn; after a successful CreateProcessW the child holds its own
  // inherited copies, which closing these leaves open.
  ~InheritedHandles() {
    for (HANDLE h : m_handles) CloseHandle(h);
  }

  // An inheritable duplicate of `source`; null when there is nothing to pass (a GUI process
  // may have no standard handles at all).
  Result<HANDLE> duplicate(HANDLE source) {
    if (source == nullptr || source == INVALID_HANDLE_VALUE) return HANDLE{nullptr};
    HANDLE copy = nullptr;
    // The copy is made inheritable even when the source is not; only handles recorded here go in
    // the child's handle list.
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return OsError::last();
    }
    m_handles.push_back(copy);
    return copy;
  }

  Result<HANDLE> null_device(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h =
        CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return OsError::last();
    m_handles.push_back(h);
    return h;
  }

  // Discard gives a writable NUL handle, ToFile a copy of that file's handle, and any other
  // alternative a copy of this process's own `std_handle`.
  Result<HANDLE> output(const Output& out, DWORD std_handle) {
    if (std::holds_alternative<Discard>(out)) return null_device(GENERIC_WRITE);
    if (const auto* file = std::get_if<ToFile>(&out)) return duplicate(file->file->native());
    return duplicate(GetStdHandle(std_handle));
  }

  // The attribute list keeps a pointer into this vector, so after AttributeList is built no handle
  // may be added until the child is created.
  [[nodiscard]] std::vector<HANDLE>& list() { return m_handles; }

 private:
  std::vector<HANDLE> m_handles;
};

// Failures are kept in error() rather than returned; m_initialised records whether
// DeleteProcThreadAttributeList is owed, even when only the update step failed.
class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    // This call is expected to fail; it only reports the buffer size needed for one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_buffer.resize(size);
    auto* list = get();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      m_error = OsError::last();
      return;
    }
    m_initialised = true;
    // In spawn the list is never empty: null_device for standard input always adds a handle, so it
    // holds one to three.
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      m_error = OsError::last();
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (m_initialised) DeleteProcThreadAttributeList(get());
  }

  [[nodiscard]] const std::optional<OsError>& error() const { return m_error; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_buffer.data());
  }

 private:
  std::vector<unsigned char> m_buffer;
  std::optional<OsError> m_error;
  bool m_initialised = false;
};

// The caller's environment block with `overrides` set over it (names compare without regard to
// case, as Windows does), for CREATE_UNICODE_ENVIRONMENT.
Result<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  // Each NUL-terminated "name=value" entry is copied unless an override has its name; overrides
  // are appended afterwards in their given order, so a name given twice appears twice.
  LPWCH current = GetEnvironmentStringsW();
  if (current == nullptr) return OsError::last();
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : overrides) wide.emplace_back(widen(name), widen(value));
  std::wstring block;
  for (const wchar_t* e = current; *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries such as "=C:=C:\\" name a drive's folder: their name starts after the first '='.
    const auto name = entry.substr(0, entry.find(L'=', 1));
    // For "=C:=C:\x" the search from index 1 stops at 3, giving "=C:"; "Path=..." gives "Path",
    // which an override "PATH" replaces since the comparison ignores case.
    const bool replaced = std::any_of(wide.begin(), wide.end(), [&](const auto& o) {
      return CompareStringOrdinal(o.first.data(), static_cast<int>(o.first.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    });
    if (!replaced) {
      block += entry;
      block += L'\0';
    }
  }
  // Freed only after the loop, since each entry views the system's block until it is appended to
  // `block`.
  FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : wide) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

Child::Child(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::uint32_t Child::pid() const {
  return m_state->pid;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (m_state->status) return m_state->status;
  // A zero timeout only polls: WAIT_TIMEOUT means still running and gives an empty optional, and
  // any result other than signalled, such as WAIT_FAILED, is an error.
  switch (WaitForSingleObject(m_state->process, 0)) {
    case WAIT_TIMEOUT:
      return std::optional<ExitStatus>{};
    case WAIT_OBJECT_0:
      break;
    default:
      return OsError::last();
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(m_state->process, &code)) return OsError::last();
  // The DWORD code becomes an int, so a code of 0x80000000 or more comes out negative.
  m_state->status = ExitStatus::exited(static_cast<int>(code));
  return m_state->status;
}

Result<ExitStatus> Child::wait() {
  if (m_state->status) return *m_state->status;
  if (WaitForSingleObject(m_state->process, INFINITE) != WAIT_OBJECT_0) return OsError::last();
  DWORD code = 0;
  if (!GetExitCodeProcess(m_state->process, &code)) return OsError::last();
  m_state->status = ExitStatus::exited(static_cast<int>(code));
  return *m_state->status;
}

Result<void> Child::kill() {
  if (m_state->status) return {};
  // A child ended here reports exit code 1 to a later wait; status is not set, so wait still reads
  // it from the system.
  if (TerminateProcess(m_state->process, 1)) return {};
  const OsError error = OsError::last();
  // Terminating a process that has already ended fails with access denied.
  if (error.code() == ERROR_ACCESS_DENIED && WaitForSingleObject(m_state->process, 0) == WAIT_OBJECT_0) {
    return {};
  }
  return error;
}

namespace {

// The program's name and arguments as CreateProcessW's command line.
Result<std::wstring> command_line_of(const SpawnSpec& spec) {
  // argv[0] is the program path in UTF-8; a program containing '"' fails with ERROR_INVALID_NAME
  // and an argument holding NUL with ERROR_BAD_ARGUMENTS, because the wide command line ends at
  // its first NUL.
  std::vector<std::string> argv;
  argv.reserve(spec.args.size() + 1);
  argv.push_back(known_folders::path_to_utf8(spec.program));
  if (argv.front().find('"') != std::string::npos) return OsError(ERROR_INVALID_NAME);
  for (const auto& a : spec.args) {
    if (a.find('\0') != std::string::npos)
      return OsError(ERROR_BAD_ARGUMENTS, "an argument holds a NUL character");
  }
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::wstring line = widen(quote_windows_cmdline(argv));
  constexpr std::size_t max_command_line = 32767;  // UTF-16 units, with the terminating NUL
  // A line of 32766 units passes with its NUL at the limit; one of 32767 fails with
  // ERROR_FILENAME_EXCED_RANGE.
  if (line.size() + 1 > max_command_line) return OsError(ERROR_FILENAME_EXCED_RANGE);
  return line;
}

}  // namespace

// Checks what spawn would reject without starting anything: the command line must build, and the
// program must exist and not be a folder, which is reported as ERROR_ACCESS_DENIED.
Result<void> check_spawn(const SpawnSpec& spec) {
  auto line = command_line_of(spec);
  if (!line) return line.error();
  const DWORD attributes = GetFileAttributesW(long_form(spec.program).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return OsError::last();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OsError(ERROR_ACCESS_DENIED);
  return {};
}

// The steps run in order: check, the three inheritable handles, the attribute list over them, then
// CreateProcessW; destructors close whatever an early return leaves.
Result<Child> spawn(const SpawnSpec& spec) {
  if (auto checked = check_spawn(spec); !checked) return checked.error();
  auto line = command_line_of(spec);
  if (!line) return line.error();
  std::wstring command_line = std::move(*line);

  InheritedHandles inherited;
  // Standard input is always NUL opened for reading, so a child never reads this process's input.
  auto in = inherited.null_device(GENERIC_READ);
  if (!in) return in.error();
  auto out = inherited.output(spec.stdout_to, STD_OUTPUT_HANDLE);
  if (!out) return out.error();
  auto err = inherited.output(spec.stderr_to, STD_ERROR_HANDLE);
  if (!err) return err.error();
  // Built only after all three handles are in the list, because it points into that vector.
  AttributeList attributes(inherited.list());
  if (attributes.error()) return *attributes.error();

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = *in;
  info.StartupInfo.hStdOutput = *out;
  info.StartupInfo.hStdError = *err;
  info.lpAttributeList = attributes.get();

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (spec.window == ConsoleWindow::None) flags |= CREATE_NO_WINDOW;
  std::optional<std::wstring> environment;
  if (!spec.environment.empty()) {
    auto block = environment_block(spec.environment);
    if (!block) return block.error();
    environment = std::move(*block);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  const std::wstring cwd = spec.working_dir ? long_form(*spec.working_dir) : std::wstring{};

  PROCESS_INFORMATION pi{};
  // The program is started from its full path rather than searched for; command_line.data() is
  // passed because CreateProcessW may write into the line, and bInheritHandles must be TRUE for
  // the listed handles to pass.
  if (!CreateProcessW(long_form(spec.program).c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      environment ? environment->data() : nullptr, spec.working_dir ? cwd.c_str() : nullptr,
                      &info.StartupInfo, &pi)) {
    return OsError::last();
  }
  return Child(std::make_unique<Child::State>(pi.hProcess, pi.hThread, pi.dwProcessId));
}

Result<std::filesystem::path> find_program(std::string_view name) {
  const std::wstring wide = widen(name);
  std::wstring found(MAX_PATH, L'\0');
  // A result below the buffer size is the length found, otherwise the size needed with its NUL: a
  // 300-unit path first returns 301, the buffer grows to 301, and the second call returns 300.
  for (;;) {
    // ".exe" is added only to a name without an extension, and the default search order applies
    // since the path argument is null.
    const DWORD n =
        SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return OsError::last();
    if (n < found.size()) {
      found.resize(n);
      return std::filesystem::path(found);
    }
    found.resize(n);
  }
}

Result<std::filesystem::path> find_system_tool(std::string_view name) {
  std::array<wchar_t, MAX_PATH> dir{};
  // Only the system folder is looked in, never PATH; a folder path of MAX_PATH units or more is
  // refused.
  const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n == 0 || n >= dir.size()) return OsError::last();
  auto program = std::filesystem::path(std::wstring(dir.data(), n)) / (widen(name) + L".exe");
  if (GetFileAttributesW(long_form(program).c_str()) == INVALID_FILE_ATTRIBUTES) return OsError::last();
  return program;
}

Result<std::vector<std::string>> own_arguments() {
  int count = 0;
  // The wide command line is split by the system's rules; argv[0], the program, is skipped and
  // each other argument converted to UTF-8 before the array is freed with LocalFree.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return OsError::last();
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::uint32_t own_id() {
  return GetCurrentProcessId();
}

}  // namespace platform::process
