#pragma once
// Publishing a file that other programs read while we run: the bytes go to a
// temporary file that is created fresh (never opened through a symbolic link,
// never truncating a file that is already there), then the temporary file is
// renamed over the final name, so readers see either the old or the new file.

#include "platform/nofollow_file.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qf::platform {

// The step of a replacement that failed, and its system error code.
struct FileReplaceError {
  enum class Step : std::uint8_t { Create, Write, Close, Rename };
  Step step = Step::Create;
  int code = 0;
};

// As file_replace below, with the failing step instead of a text.
std::expected<void, FileReplaceError> file_replace_steps(const std::string& path, const std::string& tmp_path,
                                                         std::span<const std::uint8_t> bytes);

// As file_replace_steps, with `name` and `tmp_name` entries of an opened
// folder: the file goes into that folder whatever is put at its path
// meanwhile. A folder reached through a link is refused (Create, ELOOP).
std::expected<void, FileReplaceError> folder_replace_steps(const Folder& folder, const std::string& name,
                                                           const std::string& tmp_name,
                                                           std::span<const std::uint8_t> bytes);

// Writes `bytes` to `tmp_path` (created fresh; a stale file or link left
// there by an earlier run is unlinked first) and renames it to `path`.
// On failure the temporary file is removed. Error: the failing step and the
// system error.
std::expected<void, std::string> file_replace(const std::string& path, const std::string& tmp_path,
                                              std::span<const std::uint8_t> bytes);

}  // namespace qf::platform
