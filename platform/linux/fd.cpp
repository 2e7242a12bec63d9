/*
 * Repeats write until every byte is taken, retrying after EINTR.
 */
#include "platform/linux/fd.hpp"

#include <cerrno>

namespace qf::platform {

bool fd_write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A zero-byte write counts as failure (EIO), so the loop cannot spin forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qf::platform
