#pragma once
// The client's state directory: where it is, and making sure it exists.
//
// The directory is resolved afresh from the environment on every call:
// QFC_HOME as given, else the invoking user's home (sudo, pkexec) or HOME,
// USERPROFILE, ".", each joined with ".qfc".

#include "platform/nofollow_file.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// What the resolution looks at, so that tests can give their own.
struct StateDirSources {
  // The value of a variable; nullopt when unset or not valid UTF-8.
  std::function<std::optional<std::string>(std::string_view)> env;
  std::filesystem::path passwd = "/etc/passwd";
  std::function<bool(const std::filesystem::path&)> is_directory;  // links followed
};

// The process environment, /etc/passwd and the real file system.
StateDirSources state_dir_sources();

std::filesystem::path state_dir_from(const StateDirSources& sources);

// state_dir_from(state_dir_sources()), or the running operation's; never
// fails.
std::filesystem::path state_dir();

// The state directory, created with its parents when missing (the directory
// itself 0700, each new folder owned by the owner of the folder it is made
// in). A directory reached through a symbolic link (the link itself, or a
// path ending in "." or ".." that a link leads elsewhere) is refused.
std::expected<std::filesystem::path, std::string> state_dir_ensure();

// One operation on the state directory (a command: load the state, ask the
// controller, save). While it lives on a thread, state_dir() is fixed, and
// the directory is opened once, at its first use, for every read and write
// of the thread: whether it was reached through a link is decided then, and
// a link or folder put at its path afterwards changes nothing. An operation
// started inside another is part of the outer one.
class StateDirOperation {
 public:
  StateDirOperation();
  ~StateDirOperation();
  StateDirOperation(const StateDirOperation&) = delete;
  StateDirOperation& operator=(const StateDirOperation&) = delete;

 private:
  bool outer_ = false;
};

// The opened folder `dir`: the running operation's when `dir` is its state
// directory (opened now when it was not yet, and with `create` made first
// when missing), else one opened for the caller alone. Error: the system
// error code.
std::expected<std::shared_ptr<const platform::Folder>, int> state_folder(const std::filesystem::path& dir, bool create);

// The same folder path, but for trailing separators.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// state_dir_ensure with the folder it opened (the operation's, when one runs).
struct StateFolder {
  std::filesystem::path dir;
  std::shared_ptr<const platform::Folder> folder;
};
std::expected<StateFolder, std::string> state_dir_ensure_folder();

// The variable NAME of this process's environment, when set and valid UTF-8.
std::optional<std::string> process_env(std::string_view name);

// The home directory of the first passwd line that matches, by user name or
// by user id (lines with fewer than 6 fields, a bad user id or an empty home
// are skipped).
std::optional<std::string> passwd_home_by_name(std::string_view passwd_text, std::string_view name);
std::optional<std::string> passwd_home_by_uid(std::string_view passwd_text, std::uint32_t uid);

}  // namespace qf::client
