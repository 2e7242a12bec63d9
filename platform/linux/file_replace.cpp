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
// opened is always the one just created.
int create_fresh(const std::string& tmp_path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp_path.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp_path.c_str());  // removes the name itself, never a link's target
    fd = ::open(tmp_path.c_str(), flags, 0644);
  }
  return fd;
}

}  // namespace

std::expected<void, FileReplaceError> file_replace_steps(const std::string& path, const std::string& tmp_path,
                                                         std::span<const std::uint8_t> bytes) {
  using Step = FileReplaceError::Step;
  int fd = create_fresh(tmp_path);
  if (fd < 0) return std::unexpected(FileReplaceError{Step::Create, errno});
  std::optional<FileReplaceError> err;
  if (!fd_write_all(fd, bytes)) err = FileReplaceError{Step::Write, errno};
  if (::close(fd) != 0 && !err) err = FileReplaceError{Step::Close, errno};
  if (!err && ::rename(tmp_path.c_str(), path.c_str()) != 0) err = FileReplaceError{Step::Rename, errno};
  if (!err) return {};
  ::unlink(tmp_path.c_str());
  return std::unexpected(*err);
}

std::expected<void, std::string> file_replace(const std::string& path, const std::string& tmp_path,
                                              std::span<const std::uint8_t> bytes) {
  auto r = file_replace_steps(path, tmp_path, bytes);
  if (r) return {};
  using Step = FileReplaceError::Step;
  static constexpr std::string_view kSteps[] = {"创建", "写入", "关闭", "改名"};
  const auto& e = r.error();
  return std::unexpected(fmt::format("{} {} 失败:{}", kSteps[static_cast<int>(e.step)],
                                     e.step == Step::Rename ? path : tmp_path, std::strerror(e.code)));
}

}  // namespace qf::platform
