#pragma once
// Linux helpers of the platform files: an owned file descriptor and a write
// of every byte.

#include <unistd.h>

#include <cstdint>
#include <span>
#include <utility>

namespace qf::platform {

// Closes the descriptor it holds when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Writes every byte, again after a signal; false with errno set (EIO when
// the file takes nothing).
bool fd_write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace qf::platform
