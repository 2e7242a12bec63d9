#pragma once
// File calls that never follow a symbolic link at the last component of a
// path: the folder is opened as a folder (for writing without following a
// link there, for reading through one), the file is opened relative to that
// folder, and every test is made on the opened object itself. Opening never
// blocks on a FIFO or a device. Error codes are system error codes (see
// sys_error.hpp).
//
// Files keep their owner: a file replaced or written in place keeps its user
// and group, and a new file in a folder of another user is handed to that
// user and group, whenever this process may do so (an elevated run writing a
// user's files).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>
#include <utility>

namespace qf::platform {

enum class FileKind : std::uint8_t { Regular, Directory, Link, Other };

struct FileFacts {
  FileKind kind = FileKind::Regular;
  std::uint64_t links = 1;  // hard links
  std::uint64_t size = 0;
  std::uint32_t mode = 0;   // permission bits
  std::uint32_t owner = 0;  // user id
  std::uint32_t group = 0;  // group id
};

// What is at `path`, without following a link there. Error: ENOENT and the
// like.
std::expected<FileFacts, int> nofollow_examine(const std::filesystem::path& path);

// True when something is at `path`, links followed.
bool path_exists(const std::filesystem::path& path);

// True when `path` is a folder, links followed.
bool directory_exists(const std::filesystem::path& path);

// Creates the folder with its missing parents.
std::expected<void, int> directory_create_all(const std::filesystem::path& path);

// Creates the folder with its missing parents; the folder itself gets
// exactly `mode`, an existing one is left as it is. A folder made inside a
// folder of another user is handed to that user and group when this process
// may do so (an elevated run making the user's folder).
std::expected<void, int> directory_create_owned(const std::filesystem::path& path, std::uint32_t mode);

struct NoFollowError {
  enum class Step : std::uint8_t {
    Open,        // the folder or the file could not be opened
    Examine,     // the opened file's metadata could not be read
    Link,        // a symbolic link stands at the name
    NotPrivate,  // not a regular file, or more than one hard link
    Write,       // writing, truncating, flushing or renaming failed
    Exists,      // the name was taken when publishing without replacing
    TooLarge,    // larger than the read limit
  };
  Step step = Step::Open;
  int code = 0;  // system error code, 0 when the step has none
};

// A file open for writing, closed when dropped.
class WriteFile {
 public:
  WriteFile() = default;
  explicit WriteFile(int handle) : handle_(handle) {}
  WriteFile(WriteFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile();

  bool is_open() const { return handle_ >= 0; }
  std::expected<void, int> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, int> truncate();
  std::expected<void, int> flush();  // to the disk
  std::expected<FileFacts, int> facts() const;

 private:
  int handle_ = -1;
};

struct PublishOptions {
  std::uint32_t mode = 0600;
  bool replace = true;  // false: an existing file is kept (Exists)
};

// A folder opened once, so that the reads and writes of one operation all
// happen in that folder, whatever is put at its path meanwhile. Closed when
// dropped.
class Folder {
 public:
  Folder() = default;
  Folder(int handle, bool via_link) : handle_(handle), via_link_(via_link) {}
  Folder(Folder&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), via_link_(std::exchange(other.via_link_, false)) {}
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool is_open() const { return handle_ >= 0; }
  // Reached through a symbolic link: its last component was a link, or a
  // path ending in "." or ".." led elsewhere than its plain names say ("a/."
  // is "a", "a/b/.." is "a": a link at "a", or "b" a link, leads elsewhere).
  // Such a folder is read, never written (the calls below refuse with Link).
  bool via_link() const { return via_link_; }
  int native() const { return handle_; }

 private:
  int handle_ = -1;
  bool via_link_ = false;
};

// Opens the folder at `path` (a trailing "/" ignored), following a link
// there and saying so. Error: the system error code (ENOENT, ENOTDIR, ...).
std::expected<Folder, int> folder_open(const std::filesystem::path& path);

// The calls below work on the entry `name` (one component) of an opened
// folder, as their path forms further down do on a path's last component.
// Writes (open_write, publish, rename) refuse a folder reached through a link.
std::expected<FileFacts, int> folder_examine(const Folder& folder, const std::string& name);
std::expected<WriteFile, NoFollowError> folder_open_write(const Folder& folder, const std::string& name,
                                                          std::uint32_t mode, bool append);
std::expected<std::string, NoFollowError> folder_read(const Folder& folder, const std::string& name,
                                                      std::uint64_t limit);
std::expected<void, NoFollowError> folder_publish(const Folder& folder, const std::string& name,
                                                  std::span<const std::uint8_t> bytes, PublishOptions options);
// Renames `from` to `to` inside the folder, replacing `to`. Error: the
// system error code.
std::expected<void, int> folder_rename(const Folder& folder, const std::string& from, const std::string& to);
// The folder `name` inside an opened folder, made with `mode` when missing
// and `create` is set. A link at the name, anything but a folder there, and
// a folder reached through a link are refused (ELOOP, ENOTDIR). Error: the
// system error code.
std::expected<Folder, int> folder_open_sub(const Folder& folder, const std::string& name, bool create,
                                           std::uint32_t mode = 0755);
// The names in an opened folder ("." and ".." left out).
std::expected<std::vector<std::string>, int> folder_names(const Folder& folder);
// Removes the file `name` of an opened folder (a link there is removed, not
// followed). Error: the system error code.
std::expected<void, int> folder_remove(const Folder& folder, const std::string& name);

// Opens `path` for writing: created with `mode` when missing, never truncated
// at opening, every write at the end when `append` is set. A link at the name
// or at the folder, anything but a regular file with one hard link is
// refused; an existing file with permission bits beyond `mode` is narrowed.
// A file created here takes the folder's owner (see above).
std::expected<WriteFile, NoFollowError> nofollow_open_write(const std::filesystem::path& path, std::uint32_t mode,
                                                            bool append);

// The whole content of the regular file at `path` (a link at the name is
// Link, anything else but a regular file NotPrivate), at most `limit` bytes
// (TooLarge beyond). A link standing for the folder is followed.
std::expected<std::string, NoFollowError> nofollow_read(const std::filesystem::path& path, std::uint64_t limit);

// Writes `bytes` to `path`, created with `mode` or truncated: a plain write,
// except that a symbolic link at the name is refused (Open with the system's
// code) and so is anything but a regular file (NotPrivate, nothing written).
std::expected<void, NoFollowError> nofollow_write_truncate(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes, std::uint32_t mode);

// Publishes `bytes` under `path` whole or not at all: a fresh temporary file
// in the same folder (created with `mode`, written, flushed to the disk) is
// renamed over the name. The name must be missing or a regular file (Link /
// NotPrivate otherwise); its hard links are not counted, as other names of
// the file keep the old content. After a crash the name holds the
// old or the new bytes, never a part. The new file keeps the owner, group and
// permission bits (within `mode`) of the file it replaces, or takes the
// folder's owner when it is new. Temporary files that writers no longer
// running left in the folder are removed first; a live writer's are kept.
std::expected<void, NoFollowError> nofollow_publish(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes, PublishOptions options);

}  // namespace qf::platform
