#pragma once
// Whole-file reads and writes for files the program places next to itself.
// Error values are system error codes (see sys_error.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

namespace qf::platform {

// The whole content of a regular file.
std::expected<std::vector<std::uint8_t>, int> file_read_all(const std::filesystem::path& path);

// At most `limit` bytes of a file: a regular file larger than the limit is
// not read at all, anything else (a device, a pipe) is read up to limit + 1
// bytes, so a huge or endless file costs nothing.
struct LimitedRead {
  std::vector<std::uint8_t> bytes;  // empty when oversize
  std::uint64_t oversize = 0;       // non-zero: the size seen, above the limit
};
// Error: the system error code (EISDIR for a folder).
std::expected<LimitedRead, int> file_read_all(const std::filesystem::path& path, std::uint64_t limit);

// Writes the whole file (created or truncated; a symbolic link at `path` is
// refused, never followed).
std::expected<void, int> file_write_all(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

struct PlaceError {
  enum class Step : std::uint8_t { Write, Rename };
  Step step = Step::Write;
  int code = 0;
};

// Writes `bytes` to `tmp` and renames `tmp` over `final`. The temporary file
// is locked while it is written, so processes placing the same file at once
// never mix their writes. When the rename fails the temporary file is removed.
std::expected<void, PlaceError> file_place(const std::filesystem::path& tmp, const std::filesystem::path& final,
                                           std::span<const std::uint8_t> bytes);

}  // namespace qf::platform
