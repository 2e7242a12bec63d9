#pragma once
// The stamp of a file that a program looks at for changes: its modification
// time and size, links followed.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qf::platform {

// Modification time (nanoseconds since the epoch as seconds and the
// remainder; 0 when before the epoch) and size.
struct FileStamp {
  std::uint64_t mtime_s = 0;
  std::uint32_t mtime_ns = 0;
  std::uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path`, or nothing when it cannot be looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace qf::platform
