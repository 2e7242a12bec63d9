/*
 * Works out the path of the client's state directory and opens it as a folder handle, creating it
 * on demand. The path is QFC_HOME if set. Otherwise it is a base directory joined with ".qfc",
 * where the base is found through SUDO_USER or PKEXEC_UID in a passwd file, then a /home guess,
 * HOME, USERPROFILE or ".". Each of these inputs is reached through StateDirSources, so tests can
 * replace them. While a StateDirOperation runs on a thread, the resolved path is fixed in a
 * thread-local Operation. state_folder keeps the first folder opened for that path there and hands
 * the same handle to every later call on that thread. state_dir_ensure_folder builds on
 * state_folder and refuses a directory reached through a link.
 */
#include "client/files/state_dir.hpp"

#include "mesh0/base/text.hpp"
#include "platform/nofollow_file.hpp"
#include "platform/placed_file.hpp"
#include "platform/sys_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <fmt/format.h>
#include <vector>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateDirName = ".qfc";

// The result always has at least one piece, even for empty text. Empty fields are kept: "a::b"
// gives "a", "", "b", so field positions in a passwd line stay fixed. The views point into `text`,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The home field of every well-formed line, in file order, with its name and
// user id.
struct PasswdLine {
  std::string_view name;
  std::uint32_t uid = 0;
  std::string_view home;
};

// Each line is split at ':'. fields[2] is taken as a decimal user id up to UINT32_MAX and
// fields[5] as the home directory. A trailing CR is dropped so that CRLF files still match. The
// returned views point into passwd_text.
std::vector<PasswdLine> passwd_lines(std::string_view text) {
  std::vector<PasswdLine> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split(line, ':');
    if (fields.size() < 6) continue;
    auto uid = mesh0::decimal_parse(fields[2], UINT32_MAX);
    if (!uid || fields[5].empty()) continue;
    out.push_back({fields[0], *uid, fields[5]});
  }
  return out;
}

std::optional<std::string> read_passwd(const fs::path& path) {
  auto bytes = platform::file_read_all(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!mesh0::utf8_valid(text)) return std::nullopt;
  return text;
}

// SUDO_USER when it names someone other than root.
std::optional<std::string> sudo_user(const StateDirSources& src) {
  auto user = src.env("SUDO_USER");
  if (!user || user->empty() || *user == "root") return std::nullopt;
  return user;
}

std::optional<std::uint32_t> pkexec_uid(const StateDirSources& src) {
  auto value = src.env("PKEXEC_UID");
  if (!value) return std::nullopt;
  auto uid = mesh0::decimal_parse(*value, UINT32_MAX);
  // A user id of 0 is rejected, just as SUDO_USER=root is, so a run started by root itself falls
  // through to HOME.
  if (!uid || *uid == 0) return std::nullopt;
  return uid;
}

// The base directory that ".qfc" is joined to (steps after QFC_HOME).
std::string base_dir(const StateDirSources& src) {
  auto user = sudo_user(src);
  auto uid = pkexec_uid(src);
  // The passwd file is read only when sudo or pkexec names another user, and at most once for both
  // lookups. Any failure to read it, or non-UTF-8 content, skips both lookups.
  std::optional<std::string> passwd = (user || uid) ? read_passwd(src.passwd) : std::nullopt;
  if (user && passwd)
    if (auto home = passwd_home_by_name(*passwd, *user)) return *home;
  if (uid && passwd)
    if (auto home = passwd_home_by_uid(*passwd, *uid)) return *home;
  // When the passwd lookups find nothing, "/home/<user>" is used only if it exists as a directory,
  // following links.
  if (user) {
    std::string home = "/home/" + *user;
    if (src.is_directory(home)) return home;
  }
  if (auto home = src.env("HOME")) return *home;
  if (auto profile = src.env("USERPROFILE")) return *profile;
  return ".";
}

// The state directory of the operation running on this thread, and its
// folder once opened.
struct Operation {
  fs::path dir;
  std::shared_ptr<const platform::Folder> folder;
};
// Owned by the outermost StateDirOperation on this thread; nullptr while none runs.
thread_local Operation* t_operation = nullptr;

std::string link_text(const fs::path& dir) {
  return fmt::format("{} 是符号链接,拒绝使用(状态目录里不允许链接)", dir.string());
}

// Opens the folder; with `create`, a missing one is made first. Private
// files live here: only its owner may look in. Made by an elevated run for a
// user, it goes to that user (see private_file.hpp).
std::expected<platform::Folder, int> open_folder(const fs::path& dir, bool create) {
  auto folder = platform::folder_open(dir);
  // Creation happens only for ENOENT with `create` set. Other errors, such as EACCES, are returned
  // unchanged.
  if (folder || !create || folder.error() != ENOENT) return folder;
  // An empty path stands for the current directory here. The new directory gets mode 0700.
  if (auto made = platform::directory_create_owned(dir.empty() ? fs::path(".") : dir, 0700); !made)
    return std::unexpected(made.error());
  // The folder is opened again after creating it, so the handle returned is for what now stands at
  // the path.
  return platform::folder_open(dir);
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !mesh0::utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwd_home_by_name(std::string_view passwd_text, std::string_view name) {
  for (const auto& line : passwd_lines(passwd_text))
    if (line.name == name) return std::string(line.home);
  return std::nullopt;
}

std::optional<std::string> passwd_home_by_uid(std::string_view passwd_text, std::uint32_t uid) {
  for (const auto& line : passwd_lines(passwd_text))
    if (line.uid == uid) return std::string(line.home);
  return std::nullopt;
}

StateDirSources state_dir_sources() {
  return {process_env, "/etc/passwd", [](const fs::path& p) { return platform::directory_exists(p); }};
}

fs::path state_dir_from(const StateDirSources& sources) {
  if (auto home = sources.env("QFC_HOME")) return fs::path(*home);
  return fs::path(base_dir(sources)) / kStateDirName;
}

fs::path state_dir() {
  if (t_operation) return t_operation->dir;
  return state_dir_from(state_dir_sources());
}

// outer_ is true only when no operation runs on this thread yet. A nested operation neither
// replaces nor deletes the Operation, so the path resolved at the outermost start holds until that
// one ends.
StateDirOperation::StateDirOperation() : outer_(!t_operation) {
  if (outer_) t_operation = new Operation{state_dir_from(state_dir_sources()), nullptr};
}

StateDirOperation::~StateDirOperation() {
  if (outer_) delete std::exchange(t_operation, nullptr);
}

std::expected<std::shared_ptr<const platform::Folder>, int> state_folder(const fs::path& dir, bool create) {
  // The cache is used only when `dir` matches the operation's path up to trailing slashes. Any
  // other folder is opened for this caller alone and not stored.
  Operation* op = t_operation && same_folder(t_operation->dir, dir) ? t_operation : nullptr;
  if (op && op->folder) return op->folder;
  auto folder = open_folder(dir, create);
  if (!folder) return std::unexpected(folder.error());
  auto shared = std::make_shared<const platform::Folder>(std::move(*folder));
  // The first folder opened is kept, so every later call on this thread gets the same handle. Its
  // via_link answer is therefore decided once.
  if (op) op->folder = shared;
  return shared;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  // Only trailing '/' characters are removed, and a lone "/" is kept. So "/a/b//" equals "/a/b",
  // but "a/./b" does not equal "a/b".
  auto key = [](const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return key(a) == key(b);
}

std::expected<StateFolder, std::string> state_dir_ensure_folder() {
  fs::path dir = state_dir();
  auto folder = state_folder(dir, true);
  if (folder && (*folder)->via_link()) return std::unexpected(link_text(dir));
  if (folder) return StateFolder{std::move(dir), std::move(*folder)};
  // After a failed open or create, the path is examined without following links. A link there is
  // then reported as a link instead of as the open error.
  if (auto facts = platform::nofollow_examine(dir.empty() ? fs::path(".") : dir);
      facts && facts->kind == platform::FileKind::Link)
    return std::unexpected(link_text(dir));
  return std::unexpected(fmt::format("建目录 {} 失败:{}", dir.string(), platform::sys_error_text(folder.error())));
}

std::expected<fs::path, std::string> state_dir_ensure() {
  auto ensured = state_dir_ensure_folder();
  if (!ensured) return std::unexpected(std::move(ensured.error()));
  return std::move(ensured->dir);
}

}  // namespace qf::client
