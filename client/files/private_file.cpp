/*
 * Writes, creates, opens and reads small files by name inside an opened folder. The parent folder
 * is resolved once per call through state_folder, and the call then acts on a name relative to it
 * rather than walking the path again. Whole-file writes first pass ready_to_write, which ensures
 * the state directory and refuses a name that is currently a symbolic link. folder_publish then
 * replaces or creates the file. Write failures come back as a NoFollowError step and code, which
 * error_text turns into message text. Loads keep the raw NoFollowError so that callers can tell a
 * missing file from other failures.
 */
#include "client/files/private_file.hpp"

#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"
#include "platform/sys_error.hpp"

#include <fmt/format.h>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using platform::NoFollowError;
using FileStep = NoFollowError::Step;

std::string open_text(const fs::path& path, int code) {
  const std::string err = platform::sys_error_text(code);
  return fmt::format(
      "写 {} 失败:{}(路径是符号链接也会被拒绝) / failed to write {}: {} (a symlink at this path is refused)",
      path.string(), err, path.string(), err);
}

std::string not_private_text(const fs::path& path) {
  return fmt::format(
      "{} 不是普通文件或有多个硬链接,拒绝写入 / {} is not a regular file or has multiple hard links; refusing to write",
      path.string(), path.string());
}

std::string write_text(const fs::path& path, int code) {
  return fmt::format("写 {} 失败:{}", path.string(), platform::sys_error_text(code));
}

// Open has no case of its own: it leaves the switch and gets open_text below, as does any step
// value not listed.
std::string error_text(const fs::path& path, const NoFollowError& e) {
  switch (e.step) {
    case FileStep::Link: return private_link_text(path);
    case FileStep::NotPrivate: return not_private_text(path);
    case FileStep::Examine: return fmt::format("{}: {}", path.string(), platform::sys_error_text(e.code));
    case FileStep::Write:
    case FileStep::Exists:
    case FileStep::TooLarge: return write_text(path, e.code);
    case FileStep::Open: break;
  }
  return open_text(path, e.code);
}

// The span views the string's own characters without copying, so it is valid only while `s` lives.
// Each caller passes it straight into folder_publish.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The opened folder of `path` and the file's name in it (see state_folder).
struct Entry {
  std::shared_ptr<const platform::Folder> folder;
  std::string name;
};

// The parent is not created here (create is false), so a missing directory returns its system
// error code, such as ENOENT. Inside a matching StateDirOperation, the folder it already opened is
// reused.
std::expected<Entry, int> entry_of(const fs::path& path) {
  std::string name = path.filename().string();
  auto folder = state_folder(path.parent_path(), false);
  if (!folder) return std::unexpected(folder.error());
  return Entry{std::move(*folder), std::move(name)};
}

// The checks every whole-file write makes before publishing, and the place
// it publishes in.
std::expected<Entry, std::string> ready_to_write(const fs::path& path) {
  auto ensured = state_dir_ensure_folder();
  if (!ensured) return std::unexpected(std::move(ensured.error()));
  // A file directly in the state directory reuses the folder that state_dir_ensure_folder just
  // opened and checked for a link. Any other parent is opened separately.
  auto entry = same_folder(path.parent_path(), ensured->dir)
                   ? std::expected<Entry, int>(Entry{ensured->folder, path.filename().string()})
                   : entry_of(path);
  if (!entry) return std::unexpected(open_text(path, entry.error()));
  // A failed examine, for example because there is no file yet, does not stop the write. Only an
  // existing link at the name does.
  auto facts = platform::folder_examine(*entry->folder, entry->name);
  if (facts && facts->kind == platform::FileKind::Link) return std::unexpected(private_link_text(path));
  return std::move(*entry);
}

}  // namespace

std::string private_link_text(const fs::path& path) {
  return fmt::format("{} 是符号链接,拒绝使用(状态目录里不允许链接)", path.string());
}

std::expected<platform::WriteFile, std::string> private_file_open(const fs::path& path, std::uint32_t mode,
                                                                  bool append) {
  auto entry = entry_of(path);
  if (!entry) return std::unexpected(open_text(path, entry.error()));
  auto file = platform::folder_open_write(*entry->folder, entry->name, mode, append);
  if (!file) {
    // A link at the name fails the open itself, which the open text names.
    if (file.error().step == FileStep::Link) return std::unexpected(open_text(path, file.error().code));
    return std::unexpected(error_text(path, file.error()));
  }
  return std::move(*file);
}

std::expected<void, std::string> private_file_write(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  auto entry = ready_to_write(path);
  if (!entry) return std::unexpected(entry.error());
  auto done = platform::folder_publish(*entry->folder, entry->name, as_bytes(bytes), {.mode = mode, .replace = true});
  if (!done) return std::unexpected(error_text(path, done.error()));
  return {};
}

std::expected<bool, std::string> private_file_create(const fs::path& path, std::string_view bytes) {
  auto entry = ready_to_write(path);
  if (!entry) return std::unexpected(entry.error());
  // With replace false, an existing file shows up as the Exists step and is reported as false, not
  // as an error.
  auto done = platform::folder_publish(*entry->folder, entry->name, as_bytes(bytes), {.mode = 0600, .replace = false});
  if (!done && done.error().step == FileStep::Exists) return false;
  if (!done) return std::unexpected(error_text(path, done.error()));
  return true;
}

std::expected<std::string, platform::NoFollowError> private_file_load(const fs::path& path, std::uint64_t limit) {
  auto entry = entry_of(path);
  // A folder that cannot be opened is reported as the Open step, so a missing directory looks like
  // a missing file (Open with ENOENT).
  if (!entry) return std::unexpected(platform::NoFollowError{FileStep::Open, entry.error()});
  return platform::folder_read(*entry->folder, entry->name, limit);
}

std::optional<std::string> private_file_read(const fs::path& path, std::uint64_t limit) {
  auto text = private_file_load(path, limit);
  // Every load failure and any non-UTF-8 content give the same nullopt.
  if (!text || !mesh0::utf8_valid(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace qf::client
