// Named blocks as Win32 file mappings backed by the paging file.
#include "platform/shm.h"

#include "wide_text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace platform::shm {

struct Mapping::Native {
  HANDLE handle = nullptr;
  void* view = nullptr;
  std::size_t size = 0;
};

namespace {

// The last error as an HRESULT with the system's message: "<message> (0x80070005)", or the
// bare "0x..." when the system has no message for it.
std::string last_error_text() {
  const DWORD code = GetLastError();
  const auto hresult = static_cast<DWORD>(code > 0 ? (0x80070000u | (code & 0xFFFFu)) : code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hresult));
  auto message = win32::system_message(hresult);
  return message ? *message + " (" + hex + ")" : std::string(hex);
}

ShmError out_of_view(std::size_t size, std::size_t wanted) {
  return ShmError(ShmError::Step::Map,
                  "block is " + std::to_string(size) + " bytes, expected at least " + std::to_string(wanted));
}

Result<Mapping> map_view(HANDLE handle, std::size_t size) {
  void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    ShmError error(ShmError::Step::Map, last_error_text());  // read before CloseHandle resets it
    CloseHandle(handle);
    return error;
  }
  auto native = std::make_unique<Mapping::Native>();
  native->handle = handle;
  native->view = view;
  native->size = size;
  return Mapping(std::move(native));
}

}  // namespace

Mapping::Mapping(std::unique_ptr<Native> native) : m_native(std::move(native)) {}
Mapping::Mapping(Mapping&&) noexcept = default;

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    release();
    m_native = std::move(other.m_native);
  }
  return *this;
}

Mapping::~Mapping() {
  release();
}

void Mapping::release() noexcept {
  if (!m_native) return;
  if (m_native->view != nullptr) UnmapViewOfFile(m_native->view);
  if (m_native->handle != nullptr) CloseHandle(m_native->handle);
  m_native.reset();
}

std::size_t Mapping::size() const {
  return m_native->size;
}

// A mapping backed by the paging file keeps its size while it is mapped: only the view's own
// bounds need checking.
Result<void> Mapping::read(std::size_t offset, std::span<std::byte> out) const {
  if (offset + out.size() > m_native->size) return out_of_view(m_native->size, offset + out.size());
  std::memcpy(out.data(), static_cast<const std::byte*>(m_native->view) + offset, out.size());
  return {};
}

Result<void> Mapping::write(std::size_t offset, std::span<const std::byte> bytes) {
  if (offset + bytes.size() > m_native->size) return out_of_view(m_native->size, offset + bytes.size());
  std::memcpy(static_cast<std::byte*>(m_native->view) + offset, bytes.data(), bytes.size());
  return {};
}
bool Mapping::is_detached() const {
  return false;
}

Result<Mapping> create_or_open(std::string_view name, std::size_t size) {
  const std::wstring wide = win32::widen(name);
  // An existing mapping of that name is returned as it is.
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(size), wide.c_str());
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return ShmError(ShmError::Step::Open, last_error_text());
  return map_view(handle, size);
}

Result<Mapping> open_existing(std::string_view name, std::size_t size) {
  const std::wstring wide = win32::widen(name);
  HANDLE handle = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide.c_str());
  if (handle == nullptr) return ShmError(ShmError::Step::Open, last_error_text());
  return map_view(handle, size);
}

void remove(std::string_view) {}

std::string system_name(std::string_view name) {
  return std::string(name);
}

void throw_exception_from_error(const ShmError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace platform::shm
