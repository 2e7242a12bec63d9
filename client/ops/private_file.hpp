#pragma once
// Small private files in the state directory (state.json, mesh.key,
// client.toml, the pid file, the log). Neither the directory nor the file may
// be a symbolic link, and only a regular file with one hard link is written.
// Whole-file writes publish a fresh temporary file under the name, so a crash
// or a full disk leaves the old content or the new, never a part of it.

#include "platform/nofollow_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// Opens `path` for writing in place (created with `mode`, never truncated;
// with `append` every write goes to the end). For the pid file and the log.
std::expected<platform::WriteFile, std::string> private_file_open(const std::filesystem::path& path, std::uint32_t mode,
                                                                  bool append);

// Replaces the whole file with `bytes` (mode 0600), after making sure the
// state directory exists.
std::expected<void, std::string> private_file_write(const std::filesystem::path& path, std::string_view bytes);

// Like private_file_write, but an existing file is kept: false then, true
// when `bytes` were published. Two writers racing end with one file.
std::expected<bool, std::string> private_file_create(const std::filesystem::path& path, std::string_view bytes);

// The whole file as UTF-8 text when it is a regular file (not a link) of at
// most `limit` bytes; nothing otherwise.
std::optional<std::string> private_file_read(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace qf::client
