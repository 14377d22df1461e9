// Files the launcher reads and replaces while other programs may hold them: one owner of an open
// file, a shared reader, an appender (the log a child's output goes to), a writer that reports
// the OS error of every failed write, a replace in one step, a whole small file replaced through
// a flushed temporary sibling, the recovery of replaces a killed process left half-done, the few
// folder operations those and pruning need (a folder's entries by kind, an empty folder removed),
// and whether a folder entry is a link to elsewhere (a symbolic link or, on Windows, a junction).
// On Windows every path may be longer than MAX_PATH.
#pragma once

#include "platform/os_error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::file {

#if defined(_WIN32)
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

// Whether the file system treats names that differ only in letter case as one name.
#if defined(_WIN32)
inline constexpr bool names_ignore_case = true;
#else
inline constexpr bool names_ignore_case = false;
#endif

// An open file, closed when its owner goes away. It is never inherited by children except as a
// standard stream given to process::spawn().
class Handle {
 public:
  explicit Handle(NativeHandle handle) : m_handle(handle) {}
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  [[nodiscard]] NativeHandle native() const { return m_handle; }
  // A second handle to the same open file (same offset and append mode).
  [[nodiscard]] Result<Handle> duplicate() const;

 private:
  NativeHandle m_handle;
};

// Opens a regular file for reading without keeping others from reading, writing, renaming or
// deleting it. A folder is an error (EISDIR here), never an empty file.
[[nodiscard]] Result<Handle> open_read_shared(const std::filesystem::path& path);

// Reads up to `buffer.size()` bytes; 0 at the end of the file. Interrupted reads are retried.
[[nodiscard]] Result<std::size_t> read(const Handle& file, std::span<char> buffer);

// Where a seek counts from.
enum class SeekFrom { Start, Current, End };

// Moves the file's position by `offset` from `from`; gives the new position from the start.
[[nodiscard]] Result<std::uint64_t> seek(const Handle& file, std::int64_t offset, SeekFrom from);

// Opens `path` for appending, creating it when absent; never truncates.
[[nodiscard]] Result<Handle> open_for_append(const std::filesystem::path& path);

// Creates `path` for writing, or empties it when it exists.
[[nodiscard]] Result<Handle> create_truncate(const std::filesystem::path& path);

// Writes all of `bytes`; a write that accepts nothing is an error.
[[nodiscard]] Result<void> write_all(const Handle& file, std::span<const char> bytes);

// Makes what was written through `file` reach the disk (fdatasync, FlushFileBuffers).
[[nodiscard]] Result<void> flush(const Handle& file);

// A sibling of `target` named "<file name>.embervale-<process id>-<n><suffix>": no other call in
// this or another running process gets the same name, and the mark ".embervale-<pid>-<n>" sets it
// apart from every file the launcher did not make.
[[nodiscard]] std::filesystem::path unique_sibling(const std::filesystem::path& target,
                                                   std::string_view suffix);

// The target that unique_sibling made `sibling` for with `suffix`: "<folder>/x.dll" for
// "<folder>/x.dll.embervale-12-3.part" and ".part"; nullopt for a name of any other form, such
// as a player's "notes.2024-05.tmp".
[[nodiscard]] std::optional<std::filesystem::path> sibling_target(const std::filesystem::path& sibling,
                                                                  std::string_view suffix);

// Whether the file name `name` (UTF-8) carries the mark of unique_sibling, in any letter case and
// with any suffix: a file of that name could be taken for a sibling of the launcher's own.
[[nodiscard]] bool has_sibling_mark(std::string_view name);

// Puts `from` in the place of `to` in one step: `to` names either its old file or the new one
// throughout. Fails when `to` is a folder. Readers of the old file keep reading it. On Windows
// this is a rename with POSIX semantics where the file system has one (NTFS on Windows 10 1607
// and later); elsewhere, and for a running executable or a loaded module, a target that others
// hold open is renamed aside to "<to>.embervale-<pid>-<n>.replaced" first, so for that instant
// `to` names nothing (recover_interrupted_replaces puts it back after a crash), and the old file
// is deleted once it can be (until then it is "<to>.embervale-<pid>-<n>.superseded"); one held
// without delete sharing stays in place and fails with "<to> is in use by another program".
[[nodiscard]] Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The step of replace_whole that failed: writing the temporary sibling (create, write, flush)
// or putting it in the place of the target.
enum class ReplaceStep { WriteTemporary, Rename };

// A failed replace_whole: the OS error, and the step that met it.
struct ReplaceError : OsError {
  ReplaceStep step = ReplaceStep::WriteTemporary;
};

// Replaces the whole of `path` with `bytes`: written to a unique temporary sibling, flushed,
// then put in its place, so that `path` holds the old content or the new one throughout, also
// after a power cut, and two writers never share the temporary file. The folder must exist.
// On failure (`path` is a folder, the disk is full) `path` is as it was and the temporary file
// is gone.
[[nodiscard]] boost::system::result<void, ReplaceError> replace_whole(const std::filesystem::path& path,
                                                                      std::string_view bytes);

// Sets right what replace and replace_whole leave in `folder` (not below it), acting only on the
// names unique_sibling makes: a target moved aside by a replace that never finished
// ("<name>.embervale-<pid>-<n>.replaced") goes back to its name when that name holds no file,
// and is removed otherwise; the old file of a finished replace ("<name>.embervale-<pid>-<n>
// .superseded") and temporary files of replace_whole ("<name>.embervale-<pid>-<n>.tmp") are
// removed. An old file that cannot be removed yet (a loaded module) stays as ".superseded" for
// the next call, which never puts it back. Call only while no replace into `folder` runs, in
// this or another process (under the folder's lock). Fails when `folder` cannot be listed or a
// moved-aside file cannot be put back, which then stays for the next call; every other sibling
// is still handled.
[[nodiscard]] Result<void> recover_interrupted_replaces(const std::filesystem::path& folder);

// Whether the entry itself (not what it points to) is a symbolic link or another name surrogate
// (a Windows junction). False when it cannot be examined.
[[nodiscard]] bool is_link(const std::filesystem::path& path);

// What a folder entry is in itself: a link (a symbolic link or another name surrogate, such as a
// junction) is never followed. Other: a device, a pipe or a socket.
enum class EntryKind { File, Folder, Link, Other };

struct FolderEntry {
  std::filesystem::path name;
  EntryKind kind = EntryKind::Other;
};

// The entries of `folder` (not below it; "." and ".." left out) in the order the file system
// gives them; none when `folder` does not exist. Fails when it cannot be listed (a file, access
// refused). An entry that cannot be examined is left out.
[[nodiscard]] Result<std::vector<FolderEntry>> list_entries(const std::filesystem::path& folder);

// The names of the files in `folder` (not below it), links and folders left out; none when
// `folder` does not exist.
[[nodiscard]] inline Result<std::vector<std::filesystem::path>> list_files(
    const std::filesystem::path& folder) {
  auto entries = list_entries(folder);
  if (!entries) return entries.error();
  std::vector<std::filesystem::path> names;
  for (auto& entry : *entries) {
    if (entry.kind == EntryKind::File) names.push_back(std::move(entry.name));
  }
  return names;
}

// Removes the folder `dir` when it holds nothing; one that holds something is an error, and stays.
[[nodiscard]] Result<void> remove_empty_folder(const std::filesystem::path& dir);

// Removes the file `path`; one that does not exist is no error. A folder is an error.
[[nodiscard]] Result<void> remove(const std::filesystem::path& path);

// Renames `from` to `to` unless `to` names something already (by the file system's rules, so
// by letter case on Windows): then false, and nothing changes.
[[nodiscard]] Result<bool> rename_unless_taken(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Creates `dir` and its missing parents; an existing folder is no error.
[[nodiscard]] Result<void> create_directories(const std::filesystem::path& dir);

// The whole file, read through open_read_shared.
[[nodiscard]] inline Result<std::string> read_whole(const std::filesystem::path& path) {
  auto file = open_read_shared(path);
  if (!file) return file.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read(*file, buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Creates or empties `path` and writes `bytes`; a failure part-way leaves what was written.
[[nodiscard]] inline Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  auto file = create_truncate(path);
  if (!file) return file.error();
  return write_all(*file, bytes);
}

}  // namespace platform::file
