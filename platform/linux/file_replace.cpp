/*
 * Replaces a file by writing a fresh temporary next to it and renaming it over the final name.
 * replace_at runs the steps create, write, close and rename against a folder descriptor, which is
 * AT_FDCWD for plain paths or an opened Folder's descriptor, and removes the temporary on any
 * failure. file_replace turns the failing step and errno into text.
 */
#include "platform/file_replace.hpp"

#include "platform/linux/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>

namespace qf::platform {
namespace {

// O_EXCL with O_CREAT refuses an existing name, links included, so the file
// opened is always the one just created. Names are taken inside `dir`
// (AT_FDCWD: as paths).
int create_fresh(int dir, const char* tmp) {
  // The 0644 creation mode still passes through the umask.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, tmp, flags, 0644);
  // Only one retry: if the name is taken again after the unlink, the EEXIST is returned as a
  // Create failure.
  if (fd < 0 && errno == EEXIST) {
    ::unlinkat(dir, tmp, 0);  // removes the name itself, never a link's target
    fd = ::openat(dir, tmp, flags, 0644);
  }
  return fd;
}

std::expected<void, FileReplaceError> replace_at(int dir, const char* name, const char* tmp,
                                                 std::span<const std::uint8_t> bytes) {
  using Step = FileReplaceError::Step;
  int fd = create_fresh(dir, tmp);
  if (fd < 0) return std::unexpected(FileReplaceError{Step::Create, errno});
  std::optional<FileReplaceError> err;
  if (!fd_write_all(fd, bytes)) err = FileReplaceError{Step::Write, errno};
  // The descriptor is closed even after a failed write; only the first error is kept.
  if (::close(fd) != 0 && !err) err = FileReplaceError{Step::Close, errno};
  // The rename runs only when writing and closing both succeeded.
  if (!err && ::renameat(dir, tmp, dir, name) != 0) err = FileReplaceError{Step::Rename, errno};
  if (!err) return {};
  ::unlinkat(dir, tmp, 0);
  return std::unexpected(*err);
}

bool replace_entry_name(const std::string& name) {
  // A single entry name, so a name such as "a/b", "." or ".." cannot leave the opened folder; such
  // names give EINVAL.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::expected<void, FileReplaceError> file_replace_steps(const std::string& path, const std::string& tmp_path,
                                                         std::span<const std::uint8_t> bytes) {
  return replace_at(AT_FDCWD, path.c_str(), tmp_path.c_str(), bytes);
}

std::expected<void, FileReplaceError> folder_replace_steps(const Folder& folder, const std::string& name,
                                                           const std::string& tmp_name,
                                                           std::span<const std::uint8_t> bytes) {
  using Step = FileReplaceError::Step;
  if (!folder.is_open()) return std::unexpected(FileReplaceError{Step::Create, EBADF});
  if (folder.via_link()) return std::unexpected(FileReplaceError{Step::Create, ELOOP});
  if (!replace_entry_name(name) || !replace_entry_name(tmp_name))
    return std::unexpected(FileReplaceError{Step::Create, EINVAL});
  return replace_at(folder.native(), name.c_str(), tmp_name.c_str(), bytes);
}

std::expected<void, std::string> file_replace(const std::string& path, const std::string& tmp_path,
                                              std::span<const std::uint8_t> bytes) {
  auto r = file_replace_steps(path, tmp_path, bytes);
  if (r) return {};
  using Step = FileReplaceError::Step;
  // One text per Step, in the enum's order, indexed by the step's value.
  static constexpr std::string_view kSteps[] = {"创建", "写入", "关闭", "改名"};
  const auto& e = r.error();
  // A Rename failure names the final path; the others name the temporary path.
  return std::unexpected(fmt::format("{} {} 失败:{}", kSteps[static_cast<int>(e.step)],
                                     e.step == Step::Rename ? path : tmp_path, std::strerror(e.code)));
}

}  // namespace qf::platform
