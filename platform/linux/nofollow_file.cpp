#include "platform/nofollow_file.hpp"

#include "platform/linux/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace qf::platform {
namespace {

namespace fs = std::filesystem;
using NoFollowStep = NoFollowError::Step;

FileFacts facts_of(const struct stat& st) {
  FileKind kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                  : S_ISDIR(st.st_mode) ? FileKind::Directory
                  : S_ISLNK(st.st_mode) ? FileKind::Link
                                        : FileKind::Other;
  return {kind,
          static_cast<std::uint64_t>(st.st_nlink),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint32_t>(st.st_mode & 07777),
          static_cast<std::uint32_t>(st.st_uid),
          static_cast<std::uint32_t>(st.st_gid)};
}

std::unexpected<NoFollowError> fail(NoFollowStep step, int code = 0) {
  return std::unexpected(NoFollowError{step, code});
}

// The folder of `path` opened as a folder and the last component. Writers
// refuse a link standing for the folder; readers follow it. A path naming a
// folder itself ("x/", ".", "..") has no file name.
struct Place {
  int dir = -1;  // the folder
  std::string name;
  Fd owned;  // the folder's handle when it was opened for this one call
};

enum class FolderLink : std::uint8_t { Refuse, Follow };

bool is_entry_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::expected<Place, NoFollowError> open_place(const fs::path& path, FolderLink link = FolderLink::Refuse) {
  std::string name = path.filename().string();
  if (!is_entry_name(name)) return fail(NoFollowStep::NotPrivate);
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == FolderLink::Refuse ? O_NOFOLLOW : 0);
  Fd owned(::open(parent.c_str(), flags));
  if (owned.fd < 0) return fail(NoFollowStep::Open, errno);
  const int dir = owned.fd;
  return Place{dir, std::move(name), std::move(owned)};
}

// The entry `name` of an opened folder; a folder reached through a link is
// refused for writing, as open_place refuses it.
std::expected<Place, NoFollowError> folder_place(const Folder& folder, const std::string& name, FolderLink link) {
  if (!is_entry_name(name)) return fail(NoFollowStep::NotPrivate);
  if (!folder.is_open()) return fail(NoFollowStep::Open, EBADF);
  if (folder.via_link() && link == FolderLink::Refuse) return fail(NoFollowStep::Open, ELOOP);
  return Place{folder.native(), name, Fd()};
}

struct Owner {
  uid_t user;
  gid_t group;
};

// Whom a new entry of the opened folder goes to: the folder's user and group
// when the folder belongs to someone else (an elevated run writing in a
// user's folder); nobody in particular otherwise.
std::optional<Owner> new_entry_owner(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

// Hands the open file to `owner` when it is not theirs yet. Only a process
// with the right to give files away can; the others keep the file.
void hand_over(int fd, Owner owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || (st.st_uid == owner.user && st.st_gid == owner.group)) return;
  (void)::fchown(fd, owner.user, owner.group);
}

// What stands at the name inside the opened folder; nullopt when nothing.
std::expected<std::optional<FileFacts>, int> examine_at(const Place& place) {
  struct stat st;
  if (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return facts_of(st);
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

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's pid in a temporary name of temporary_name's form.
std::optional<pid_t> temporary_writer(std::string_view entry) {
  if (!entry.starts_with('.') || !entry.ends_with(".tmp")) return std::nullopt;
  entry.remove_suffix(4);
  auto counter_dot = entry.rfind('.');
  if (counter_dot == std::string_view::npos || counter_dot == 0) return std::nullopt;
  auto pid_dot = entry.rfind('.', counter_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot < 2) return std::nullopt;  // a name of at least one byte
  std::string_view pid = entry.substr(pid_dot + 1, counter_dot - pid_dot - 1);
  if (!all_digits(entry.substr(counter_dot + 1)) || !all_digits(pid)) return std::nullopt;
  auto value = std::stoull(std::string(pid));
  if (value == 0 || value > 0x7fffffffu) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the temporary files of writers that were killed before they could
// rename them (they hold what the writer was saving). Files of a running
// writer, and anything but a regular file, stay.
void sweep_leftovers(const Place& place) {
  int fd = ::openat(place.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    auto writer = temporary_writer(e->d_name);
    if (!writer || *writer == ::getpid() || !process_gone(*writer)) continue;
    struct stat st;
    if (::fstatat(place.dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(place.dir, e->d_name, 0);
  }
  ::closedir(dir);
}

// Writes a fresh temporary file inside the folder and flushes it, handed to
// `owner` when one is given.
std::expected<std::string, int> write_temporary(const Place& place, std::span<const std::uint8_t> bytes,
                                                std::uint32_t mode, std::optional<Owner> owner) {
  std::string tmp = temporary_name(place.name);
  Fd f(::openat(place.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (f.fd < 0) return std::unexpected(errno);
  if (owner) hand_over(f.fd, *owner);
  // The creation mode passes through the umask; the file gets exactly `mode`.
  if (::fchmod(f.fd, mode) != 0 || !fd_write_all(f.fd, bytes) || ::fsync(f.fd) != 0 || ::close(f.release()) != 0) {
    int err = errno;
    ::unlinkat(place.dir, tmp.c_str(), 0);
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

std::expected<void, int> directory_create_owned(const fs::path& path, std::uint32_t mode) {
  fs::path target = path.lexically_normal();
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();  // "a/b/"
  std::vector<fs::path> missing;
  struct stat st;
  for (fs::path p = target; !p.empty() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool last = it + 1 == missing.rend();
    if (::mkdir(it->c_str(), last ? static_cast<mode_t>(mode) : 0777) != 0) {
      if (errno == EEXIST && directory_exists(*it)) continue;  // made by someone else meanwhile
      return std::unexpected(errno);
    }
    Fd made(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.fd < 0) continue;
    fs::path parent = it->parent_path();
    Fd up(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.fd >= 0)
      if (auto owner = new_entry_owner(up.fd)) hand_over(made.fd, *owner);
    if (last) (void)::fchmod(made.fd, static_cast<mode_t>(mode));  // past the umask
  }
  if (!directory_exists(target)) return std::unexpected(ENOTDIR);
  return {};
}

namespace {

std::expected<WriteFile, NoFollowError> open_write_at(const std::expected<Place, NoFollowError>& place,
                                                      std::uint32_t mode, bool append) {
  if (!place) return std::unexpected(place.error());
  // Non-blocking, so that a FIFO or a device at the name cannot hold the
  // caller; such a file is refused below.
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
  // Opened first as it is, then created, so that a file made here is known.
  int fd = ::openat(place->dir, place->name.c_str(), flags);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(place->dir, place->name.c_str(), flags | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::openat(place->dir, place->name.c_str(), flags);
  }
  Fd f(fd);
  if (f.fd < 0) return std::unexpected(open_failure(*place, errno));
  if (created)
    if (auto owner = new_entry_owner(place->dir)) hand_over(f.fd, *owner);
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

std::expected<std::string, NoFollowError> read_at(const std::expected<Place, NoFollowError>& place,
                                                  std::uint64_t limit) {
  if (!place) return std::unexpected(place.error());
  Fd f(::openat(place->dir, place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

std::expected<void, NoFollowError> publish_at(const std::expected<Place, NoFollowError>& place,
                                              std::span<const std::uint8_t> bytes, PublishOptions options);

}  // namespace

std::expected<WriteFile, NoFollowError> nofollow_open_write(const fs::path& path, std::uint32_t mode, bool append) {
  return open_write_at(open_place(path), mode, append);
}

std::expected<std::string, NoFollowError> nofollow_read(const fs::path& path, std::uint64_t limit) {
  return read_at(open_place(path, FolderLink::Follow), limit);
}

std::expected<void, NoFollowError> nofollow_publish(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                    PublishOptions options) {
  return publish_at(open_place(path), bytes, options);
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    via_link_ = std::exchange(other.via_link_, false);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(handle_);
}

namespace {

// The folder a path ending in "." or ".." names when read as plain names:
// trailing "." dropped, each ".." taking away the name before it ("a/b/.."
// is "a"; "." and ".." stay the current folder and its parent).
std::string plain_folder(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::size_t up = 0;
  while (!parts.empty()) {
    if (parts.back() == ".") {
      parts.pop_back();
    } else if (parts.back() == "..") {
      ++up;
      parts.pop_back();
    } else if (up > 0) {
      --up;
      parts.pop_back();
    } else {
      break;
    }
  }
  const bool absolute = text.starts_with('/');
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; !absolute && i < up; ++i) parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(i), "..");
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

// Whether the folder opened as `fd` is the one `plain` names with no link
// at its last name: a path ending in "." or ".." reaches a real folder, not
// one behind a link.
bool same_real_folder(int fd, const std::string& plain) {
  Fd other(::open(plain.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat a, b;
  if (other.fd < 0 || ::fstat(fd, &a) != 0 || ::fstat(other.fd, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::expected<Folder, int> folder_open(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const bool current = text.empty();  // the empty path names the current folder
  const char* name = current ? "." : text.c_str();
  const std::string last = current ? std::string() : fs::path(text).filename().string();
  if (last == "." || last == "..") {
    // Links are followed on the way; the folder reached is judged instead.
    int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Folder(fd, !same_real_folder(fd, plain_folder(text)));
  }
  bool via_link = false;
  int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    const int refused = errno;
    struct stat st;
    if (::lstat(name, &st) != 0 || !S_ISLNK(st.st_mode)) return std::unexpected(refused);
    fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    via_link = true;
  }
  if (fd < 0) return std::unexpected(errno);
  return Folder(fd, via_link);
}

std::expected<FileFacts, int> folder_examine(const Folder& folder, const std::string& name) {
  if (!folder.is_open()) return std::unexpected(EBADF);
  if (!is_entry_name(name)) return std::unexpected(EINVAL);
  struct stat st;
  if (::fstatat(folder.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return facts_of(st);
}

std::expected<WriteFile, NoFollowError> folder_open_write(const Folder& folder, const std::string& name,
                                                          std::uint32_t mode, bool append) {
  return open_write_at(folder_place(folder, name, FolderLink::Refuse), mode, append);
}

std::expected<std::string, NoFollowError> folder_read(const Folder& folder, const std::string& name,
                                                      std::uint64_t limit) {
  return read_at(folder_place(folder, name, FolderLink::Follow), limit);
}

std::expected<void, NoFollowError> folder_publish(const Folder& folder, const std::string& name,
                                                  std::span<const std::uint8_t> bytes, PublishOptions options) {
  return publish_at(folder_place(folder, name, FolderLink::Refuse), bytes, options);
}

std::expected<void, int> folder_rename(const Folder& folder, const std::string& from, const std::string& to) {
  if (!folder.is_open()) return std::unexpected(EBADF);
  if (folder.via_link()) return std::unexpected(ELOOP);
  if (!is_entry_name(from) || !is_entry_name(to)) return std::unexpected(EINVAL);
  if (::renameat(folder.native(), from.c_str(), folder.native(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<Folder, int> folder_open_sub(const Folder& folder, const std::string& name, bool create,
                                           std::uint32_t mode) {
  if (!folder.is_open()) return std::unexpected(EBADF);
  if (folder.via_link()) return std::unexpected(ELOOP);
  if (!is_entry_name(name)) return std::unexpected(EINVAL);
  if (create && ::mkdirat(folder.native(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return std::unexpected(errno);
  const int fd = ::openat(folder.native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Folder(fd, false);
}

std::expected<std::vector<std::string>, int> folder_names(const Folder& folder) {
  if (!folder.is_open()) return std::unexpected(EBADF);
  // A descriptor of its own, so that the listing starts at the beginning and
  // closing it leaves the folder's open.
  const int fd = ::openat(folder.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

std::expected<void, int> folder_remove(const Folder& folder, const std::string& name) {
  if (!folder.is_open()) return std::unexpected(EBADF);
  if (folder.via_link()) return std::unexpected(ELOOP);
  if (!is_entry_name(name)) return std::unexpected(EINVAL);
  if (::unlinkat(folder.native(), name.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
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

namespace {

std::expected<void, NoFollowError> publish_at(const std::expected<Place, NoFollowError>& place,
                                              std::span<const std::uint8_t> bytes, PublishOptions options) {
  if (!place) return std::unexpected(place.error());
  auto there = examine_at(*place);
  if (!there) return fail(NoFollowStep::Examine, there.error());
  std::uint32_t mode = options.mode;
  std::optional<Owner> owner = new_entry_owner(place->dir);
  if (*there) {
    const FileFacts& old = **there;
    if (old.kind == FileKind::Link) return fail(NoFollowStep::Link);
    // Taken, whatever it is: a file another creator is just publishing has
    // two links for a moment (its temporary name and this one).
    if (!options.replace) return fail(NoFollowStep::Exists, EEXIST);
    // Its links are not counted: the name gets a fresh file and any other
    // name keeps the old one. (A name another writer is renaming over reads
    // as a file with no links for a moment.)
    if (old.kind != FileKind::Regular) return fail(NoFollowStep::NotPrivate);
    mode &= old.mode;
    owner = Owner{static_cast<uid_t>(old.owner), static_cast<gid_t>(old.group)};
  }
  sweep_leftovers(*place);
  auto tmp = write_temporary(*place, bytes, mode, owner);
  if (!tmp) return fail(NoFollowStep::Write, tmp.error());
  const int dir = place->dir;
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

}  // namespace

}  // namespace qf::platform
