// Sole owner of a POSIX file descriptor, shared by the posix areas.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform::posix {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  [[nodiscard]] int get() const { return m_fd; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
  // Closes now, reporting what close reports (a late write error surfaces here).
  [[nodiscard]] int release_close() { return ::close(release()); }

 private:
  int m_fd;
};

}  // namespace platform::posix
