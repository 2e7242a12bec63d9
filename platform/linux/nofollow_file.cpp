#include "platform/nofollow_file.hpp"

#include "platform/linux/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <system_error>

namespace qf::platform {
namespace {

namespace fs = std::filesystem;
using NoFollowStep = NoFollowError::Step;

FileFacts facts_of(const struct stat& st) {
  FileKind kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                  : S_ISDIR(st.st_mode) ? FileKind::Directory
                  : S_ISLNK(st.st_mode) ? FileKind::Link
                                        : FileKind::Other;
  return {kind, static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint32_t>(st.st_mode & 07777)};
}

std::unexpected<NoFollowError> fail(NoFollowStep step, int code = 0) {
  return std::unexpected(NoFollowError{step, code});
}

// The folder of `path` opened as a folder (a link there is refused) and the
// last component. A path naming a folder itself ("x/", ".", "..") has no
// file name.
struct Place {
  Fd dir;
  std::string name;
};

std::expected<Place, NoFollowError> open_place(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(NoFollowStep::NotPrivate);
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  Place place{Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), std::move(name)};
  if (place.dir.fd < 0) return fail(NoFollowStep::Open, errno);
  return place;
}

// What stands at the name inside the opened folder; nullopt when nothing.
std::expected<std::optional<FileFacts>, int> examine_at(const Place& place) {
  struct stat st;
  if (::fstatat(place.dir.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return facts_of(st);
  if (errno == ENOENT) return std::optional<FileFacts>();
  return std::unexpected(errno);
}

bool is_private(const FileFacts& f) { return f.kind == FileKind::Regular && f.links == 1; }

// Why opening the name failed: a link or a non-file standing there says more
// than the open call's error.
NoFollowError open_failure(const Place& place, int code) {
  auto there = examine_at(place);
  if (there && *there) {
    if ((*there)->kind == FileKind::Link) return {NoFollowStep::Link, code};
    if ((*there)->kind != FileKind::Regular) return {NoFollowStep::NotPrivate, code};
  }
  return {NoFollowStep::Open, code};
}

// A name no other writer uses: ".<name>.<pid>.<counter>.tmp".
std::string temporary_name(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1));
}

// Writes a fresh temporary file inside the folder and flushes it.
std::expected<std::string, int> write_temporary(const Place& place, std::span<const std::uint8_t> bytes,
                                                std::uint32_t mode) {
  std::string tmp = temporary_name(place.name);
  Fd f(::openat(place.dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (f.fd < 0) return std::unexpected(errno);
  // The creation mode passes through the umask; the file gets exactly `mode`.
  if (::fchmod(f.fd, mode) != 0 || !fd_write_all(f.fd, bytes) || ::fsync(f.fd) != 0 || ::close(f.release()) != 0) {
    int err = errno;
    ::unlinkat(place.dir.fd, tmp.c_str(), 0);
    return std::unexpected(err);
  }
  return tmp;
}

}  // namespace

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

WriteFile::~WriteFile() {
  if (handle_ >= 0) ::close(handle_);
}

std::expected<void, int> WriteFile::write_all(std::span<const std::uint8_t> bytes) {
  if (!fd_write_all(handle_, bytes)) return std::unexpected(errno);
  return {};
}

std::expected<void, int> WriteFile::truncate() {
  if (::ftruncate(handle_, 0) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> WriteFile::flush() {
  if (::fsync(handle_) != 0) return std::unexpected(errno);
  return {};
}

std::expected<FileFacts, int> WriteFile::facts() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return std::unexpected(errno);
  return facts_of(st);
}

std::expected<FileFacts, int> nofollow_examine(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return facts_of(st);
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool directory_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, int> directory_create_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec.value());
  if (!directory_exists(path)) return std::unexpected(ENOTDIR);
  return {};
}

std::expected<WriteFile, NoFollowError> nofollow_open_write(const fs::path& path, std::uint32_t mode, bool append) {
  auto place = open_place(path);
  if (!place) return std::unexpected(place.error());
  // Non-blocking, so that a FIFO or a device at the name cannot hold the
  // caller; such a file is refused below.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
  Fd f(::openat(place->dir.fd, place->name.c_str(), flags, mode));
  if (f.fd < 0) return std::unexpected(open_failure(*place, errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(NoFollowStep::Examine, errno);
  FileFacts facts = facts_of(st);
  if (!is_private(facts)) return fail(NoFollowStep::NotPrivate);
  int fl = ::fcntl(f.fd, F_GETFL);
  if (fl < 0 || ::fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(NoFollowStep::Examine, errno);
  if ((facts.mode & ~mode & 07777) != 0 && ::fchmod(f.fd, facts.mode & mode) != 0)
    return fail(NoFollowStep::Open, errno);
  return WriteFile(f.release());
}

std::expected<std::string, NoFollowError> nofollow_read(const fs::path& path, std::uint64_t limit) {
  auto place = open_place(path);
  if (!place) return std::unexpected(place.error());
  Fd f(::openat(place->dir.fd, place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) return std::unexpected(open_failure(*place, errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(NoFollowStep::Examine, errno);
  if (!S_ISREG(st.st_mode)) return fail(NoFollowStep::NotPrivate);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(NoFollowStep::TooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  while (out.size() < limit) {
    std::size_t want = std::min<std::uint64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(f.fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(NoFollowStep::Open, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, NoFollowError> nofollow_write_truncate(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                           std::uint32_t mode) {
  // Non-blocking, so that a FIFO without a reader fails instead of waiting;
  // truncation does nothing to anything but a regular file.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
              static_cast<mode_t>(mode)));
  if (f.fd < 0) return fail(NoFollowStep::Open, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(NoFollowStep::Examine, errno);
  if (!S_ISREG(st.st_mode)) return fail(NoFollowStep::NotPrivate);
  if (!fd_write_all(f.fd, bytes)) return fail(NoFollowStep::Write, errno);
  return {};
}

std::expected<void, NoFollowError> nofollow_publish(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                    PublishOptions options) {
  auto place = open_place(path);
  if (!place) return std::unexpected(place.error());
  auto there = examine_at(*place);
  if (!there) return fail(NoFollowStep::Examine, there.error());
  if (*there) {
    if ((*there)->kind == FileKind::Link) return fail(NoFollowStep::Link);
    if (!is_private(**there)) return fail(NoFollowStep::NotPrivate);
    if (!options.replace) return fail(NoFollowStep::Exists, EEXIST);
  }
  auto tmp = write_temporary(*place, bytes, options.mode);
  if (!tmp) return fail(NoFollowStep::Write, tmp.error());
  const int dir = place->dir.fd;
  // Without replacing, a hard link claims the name only when it is free;
  // with replacing, rename swaps the whole file in at once.
  int rc = options.replace ? ::renameat(dir, tmp->c_str(), dir, place->name.c_str())
                           : ::linkat(dir, tmp->c_str(), dir, place->name.c_str(), 0);
  int err = errno;
  if (rc != 0 || !options.replace) ::unlinkat(dir, tmp->c_str(), 0);
  if (rc != 0) return fail(err == EEXIST && !options.replace ? NoFollowStep::Exists : NoFollowStep::Write, err);
  if (::fsync(dir) != 0) return fail(NoFollowStep::Write, errno);
  return {};
}

}  // namespace qf::platform
