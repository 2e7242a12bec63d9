/*
 * Whole-file read and write helpers on POSIX descriptors, with errors returned as errno values.
 * file_place writes into a temporary name and then renames it over the final path. open_locked
 * serialises writers of that temporary name with flock, and retries when the locked inode is no
 * longer the one under the name.
 */
#include "platform/placed_file.hpp"

#include "platform/linux/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qf::platform {
namespace {

// Opens and locks the temporary file, making sure the locked file is still
// the one under that name (another process may have renamed it away while
// this one waited for the lock). A symbolic link at the name is removed.
int open_locked(const char* tmp) {
  // Gives up after 100 mismatched attempts and reports EAGAIN.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat st;
    // Opening with O_NOFOLLOW then fails rather than follows if a link reappears between these two
    // calls.
    if (::lstat(tmp, &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(tmp);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat held, named;
    // A failed flock also closes and retries. flock may block while another holder renames this
    // inode to its final name, so the dev/ino check makes sure this process writes the file that
    // is still at tmp.
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::lstat(tmp, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, int> file_read_all(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
  // Only regular files are read: directories give EISDIR, fifos and devices EINVAL.
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::vector<std::uint8_t> out;
  // The stat size is only a capacity hint; reading continues to end of file, so later growth is
  // still captured.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::expected<LimitedRead, int> file_read_all(const std::filesystem::path& path, std::uint64_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  LimitedRead out;
  // A regular file already larger than limit is reported through oversize without being read.
  // Other kinds have no reliable size and go through the bounded read.
  if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > limit) {
    out.oversize = std::uint64_t(st.st_size);
    return out;
  }
  // One byte of headroom detects an oversized stream. With limit 10, reading 11 bytes gives got 11
  // > 10.
  out.bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t r = ::read(f.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno);
    if (r == 0) break;
    got += std::size_t(r);
  }
  if (got > limit) {
    // The reported size is the larger of the stat size and the bytes actually read.
    out.oversize = std::max<std::uint64_t>(std::uint64_t(st.st_size), got);
    out.bytes.clear();
    return out;
  }
  out.bytes.resize(got);
  return out;
}

std::expected<void, int> file_write_all(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Existing content is truncated, and a symbolic link at path makes the open fail.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (f.fd < 0 || !fd_write_all(f.fd, bytes)) return std::unexpected(errno);
  return {};
}

std::expected<void, PlaceError> file_place(const std::filesystem::path& tmp, const std::filesystem::path& final,
                                           std::span<const std::uint8_t> bytes) {
  using Step = PlaceError::Step;
  Fd f{open_locked(tmp.c_str())};
  if (f.fd < 0) return std::unexpected(PlaceError{Step::Write, errno});
  // open_locked does not truncate, because truncating before holding the lock would clobber
  // another writer's file, so truncation happens here.
  if (::ftruncate(f.fd, 0) != 0 || !fd_write_all(f.fd, bytes)) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(PlaceError{Step::Write, err});
  }
  // The rename happens while the lock is held, so a writer waiting on tmp then sees a dev/ino
  // mismatch and retries on a fresh file.
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(PlaceError{Step::Rename, err});
  }
  return {};
}

}  // namespace qf::platform
