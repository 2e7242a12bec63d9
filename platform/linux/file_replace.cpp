#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace qf::platform {
namespace {

std::string sys_error(std::string_view step, const std::string& path) {
  return fmt::format("{} {} 失败:{}", step, path, std::strerror(errno));
}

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

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> file_replace(const std::string& path, const std::string& tmp_path,
                                              std::span<const std::uint8_t> bytes) {
  int fd = create_fresh(tmp_path);
  if (fd < 0) return std::unexpected(sys_error("创建", tmp_path));
  bool ok = write_all(fd, bytes);
  std::string err = ok ? std::string() : sys_error("写入", tmp_path);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sys_error("关闭", tmp_path);
  }
  if (ok && ::rename(tmp_path.c_str(), path.c_str()) != 0) {
    ok = false;
    err = sys_error("改名", path);
  }
  if (!ok) {
    ::unlink(tmp_path.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace qf::platform
