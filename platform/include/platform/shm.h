// Named shared-memory blocks shared with other programs on the same machine: a block of our own,
// created or reused, and a block that another program owns, opened only while it exists.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::shm {

// Why a block could not be used: the named object could not be created or opened (the text is
// the system's), or it could not be mapped at the size asked for.
class ShmError {
 public:
  enum class Step { Open, Map };

  ShmError() = default;
  ShmError(Step step, std::string text) : m_step(step), m_text(std::move(text)) {}

  [[nodiscard]] Step step() const { return m_step; }
  // POSIX: "<strerror> (os error N)"; Windows: "<system message> (0x8007XXXX)".
  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  Step m_step = Step::Open;
  std::string m_text;
};

// Makes Result::value() usable; a failed value() is a bug, so it throws.
[[noreturn]] void throw_exception_from_error(const ShmError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, ShmError>;

// A read-write view of a named block, released (unmapped, its handle closed) on destruction; the
// block itself lives on while other programs hold it. Not thread-safe: callers lock.
//
// Access goes through read() and write(), never a raw pointer: on POSIX another program can
// shrink the object at any time, and a plain store past its new end would raise SIGBUS. There
// the view reads and writes through its descriptor and checks the object's size first; a
// Windows mapping cannot shrink while it is mapped.
class Mapping {
 public:
  struct Native;

  explicit Mapping(std::unique_ptr<Native> native);
  Mapping(Mapping&&) noexcept;
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  [[nodiscard]] std::size_t size() const;

  // Copies `out.size()` bytes from `offset`. Fails at Step::Map when the block no longer holds
  // them ("block is N bytes, expected at least M") or the system refuses the read.
  [[nodiscard]] Result<void> read(std::size_t offset, std::span<std::byte> out) const;
  // Copies `bytes` to `offset`, failing like read(). POSIX: a shrink that races the size check
  // grows the object back rather than faulting.
  [[nodiscard]] Result<void> write(std::size_t offset, std::span<const std::byte> bytes);

  // True when the block's name now leads to another block or to none. On POSIX a name outlives
  // nothing: the owner's shm_unlink detaches every holder, and its next start makes a new block.
  // On Windows a name lives as long as any handle, so this is always false.
  [[nodiscard]] bool is_detached() const;

 private:
  // Unmaps the view and closes the handle, if any.
  void release() noexcept;

  std::unique_ptr<Native> m_native;
};

// Creates the block `name` of `size` bytes, or opens it unchanged when it exists already.
// POSIX: mode 0600 and sized only when new; an existing block smaller than `size`, or one owned
// by another user, is refused (Step::Map and Step::Open). The view covers the first `size` bytes.
[[nodiscard]] Result<Mapping> create_or_open(std::string_view name, std::size_t size);

// Opens the existing block `name` read-write; it is never created. A missing block fails at
// Step::Open, one smaller than `size` at Step::Map.
[[nodiscard]] Result<Mapping> open_existing(std::string_view name, std::size_t size);

// Removes the name so that later opens no longer find the block; a missing name is not an error.
// On Windows there is nothing to do: the system drops a block with its last handle.
void remove(std::string_view name);

// The name the system knows the block by. POSIX: "/" + the name without a leading "Local\",
// every character other than a letter, digit, '.', '-' or '_' replaced by '_', then "." and the
// user id ("MumbleLink" -> "/MumbleLink.1000"). Windows: the name unchanged.
[[nodiscard]] std::string system_name(std::string_view name);

}  // namespace platform::shm
