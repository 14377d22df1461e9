// The partial sibling of a target: create, write while hashing, check and replace, or remove.
#include "src/partial_file.h"

#include "common/log.h"

#include <utility>

namespace app_lib::partial_file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view partial_suffix = ".part";

}  // namespace

fs::path partial_sibling(const fs::path& target) {
  return platform::file::unique_sibling(target, partial_suffix);
}

platform::Result<PartialFile> PartialFile::create(const fs::path& target, Options options) {
  fs::path path = partial_sibling(target);
  auto file = platform::file::create_truncate(path);
  if (!file) return file.error();
  return PartialFile(target, std::move(path), std::move(*file), options);
}

PartialFile::PartialFile(fs::path target, fs::path path, platform::file::Handle file, Options options)
    : m_target(std::move(target)), m_path(std::move(path)), m_file(std::move(file)), m_flush(options.flush) {
  switch (options.hashing) {
    case Hashing::Inline:
      break;
    case Hashing::Background:
      m_background_sha = std::make_unique<hash::BackgroundSha256>();
      break;
  }
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_path(std::move(other.m_path)),
      m_file(std::move(other.m_file)),
      m_sha(std::move(other.m_sha)),
      m_background_sha(std::move(other.m_background_sha)),
      m_flush(other.m_flush),
      m_size(other.m_size),
      m_done(std::exchange(other.m_done, true)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    if (!m_done) discard();
    m_target = std::move(other.m_target);
    m_path = std::move(other.m_path);
    m_file = std::move(other.m_file);
    m_sha = std::move(other.m_sha);
    m_background_sha = std::move(other.m_background_sha);
    m_flush = other.m_flush;
    m_size = other.m_size;
    m_done = std::exchange(other.m_done, true);
  }
  return *this;
}

PartialFile::~PartialFile() {
  if (!m_done) discard();
}

platform::Result<void> PartialFile::write(std::span<const char> bytes) {
  if (auto written = platform::file::write_all(*m_file, bytes); !written) return written.error();
  if (m_background_sha) {
    m_background_sha->update(bytes);
  } else {
    m_sha.update(bytes);
  }
  m_size += bytes.size();
  return {};
}

LauncherError size_mismatch(std::string_view name, std::uint64_t expected, std::uint64_t got) {
  return error::Other{"size mismatch on " + std::string(name) + ": expected " + std::to_string(expected) +
                      " bytes, got " + std::to_string(got)};
}

Result<void> PartialFile::verify(const Expected& expected) {
  if (auto closed = close(); !closed) return closed.error();
  if (expected.size && *expected.size != m_size) {
    discard();
    return size_mismatch(expected.name, *expected.size, m_size);
  }
  std::string actual = digest();
  if (actual != expected.sha256) {
    discard();
    return error::HashMismatch{expected.name, expected.sha256, std::move(actual)};
  }
  return {};
}

Result<void> PartialFile::commit(const Expected& expected) {
  if (auto verified = verify(expected); !verified) return verified.error();
  return place();
}

Result<void> PartialFile::commit_unchecked() {
  if (auto closed = close(); !closed) return closed.error();
  return place();
}

Result<void> PartialFile::close() {
  if (!m_file) return {};  // closed by verify()
  if (m_flush == Flush::BeforeReplace) {
    if (auto flushed = platform::file::flush(*m_file); !flushed) {
      discard();
      return flushed.error();
    }
  }
  m_file.reset();  // Windows cannot move a file that is still open
  return {};
}

Result<void> PartialFile::place() {
  if (auto replaced = platform::file::replace(m_path, m_target); !replaced) {
    discard();
    return replaced.error();
  }
  m_done = true;
  return {};
}

std::string PartialFile::digest() {
  return m_background_sha ? m_background_sha->finish() : m_sha.finish();
}

void PartialFile::discard() {
  m_file.reset();
  (void)platform::file::remove(m_path);  // one that stays goes with the next remove_abandoned
  m_done = true;
}

void remove_abandoned(const fs::path& folder) {
  if (auto recovered = platform::file::recover_interrupted_replaces(folder); !recovered) {
    common::log::get("app_lib::partial_file")->warn("{}", recovered.error().text());
  }
  auto names = platform::file::list_files(folder);
  if (!names) return;
  for (const auto& name : *names) {
    const fs::path file = folder / name;
    if (platform::file::sibling_target(file, partial_suffix)) (void)platform::file::remove(file);
  }
}

}  // namespace app_lib::partial_file
