/*
 * Reads a file's modification time and size with stat, which follows links; a file dated before
 * the epoch keeps both time fields at 0.
 */
#include "platform/file_stamp.hpp"

#include <sys/stat.h>

namespace qf::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  if (st.st_mtim.tv_sec >= 0) {
    s.mtime_s = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    s.mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

}  // namespace qf::platform
