#pragma once
// Small private files in the state directory (state.json, mesh.key,
// client.toml, the pid file, the log). Neither the directory nor the file may
// be a symbolic link, and only a regular file is written: in place (the log)
// only one with a single hard link; a whole-file write puts a fresh file at
// the name, so other hard links keep the old one and are not counted.
// A file's folder is opened once per call, or once per operation for the
// state directory (see StateDirOperation); a folder reached through a link is
// read, never written.
// Whole-file writes publish a fresh temporary file under the name, so a crash
// or a full disk leaves the old content or the new, never a part of it.
//
// Plain and elevated runs share the directory: a file keeps its owner and
// group when an elevated run rewrites it, and a new one takes the directory's
// owner, so the user's next plain run can still read it.

#include "platform/nofollow_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// Opens `path` for writing in place (created with `mode`, never truncated;
// with `append` every write goes to the end). For the pid file and the log.
std::expected<platform::WriteFile, std::string> private_file_open(const std::filesystem::path& path, std::uint32_t mode,
                                                                  bool append);

// Replaces the whole file with `bytes` (created with `mode`), after making
// sure the state directory exists.
std::expected<void, std::string> private_file_write(const std::filesystem::path& path, std::string_view bytes,
                                                    std::uint32_t mode = 0600);

// Like private_file_write, but an existing file is kept: false then, true
// when `bytes` were published. Two writers racing end with one file.
std::expected<bool, std::string> private_file_create(const std::filesystem::path& path, std::string_view bytes);

// "{path} 是符号链接,拒绝使用(状态目录里不允许链接)": a link stands at the
// name of a file in the state directory (or for the directory itself).
std::string private_link_text(const std::filesystem::path& path);

// The whole file when it is a regular file (not a link) of at most `limit`
// bytes; the failed step otherwise (Open with ENOENT: no such file or folder).
std::expected<std::string, platform::NoFollowError> private_file_load(const std::filesystem::path& path,
                                                                      std::uint64_t limit);

// The whole file as UTF-8 text when it is a regular file (not a link) of at
// most `limit` bytes; nothing otherwise.
std::optional<std::string> private_file_read(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace qf::client
