#pragma once
// The tunnel pid file "qfc.pid" in the state directory: two lines, the pid
// of the process that runs the tunnel and the stem of its executable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qf::client {

inline constexpr std::string_view kPidFileName = "qfc.pid";

struct PidFileContent {
  std::uint32_t pid = 0;
  std::optional<std::string> image;

  friend bool operator==(const PidFileContent&, const PidFileContent&) = default;
};

// state_dir() / "qfc.pid"
std::filesystem::path pid_file_path();

// The file read back (at most 4096 bytes, no link, UTF-8); nothing when it
// cannot be read or its first line is no pid.
std::optional<PidFileContent> pid_file_read(const std::filesystem::path& path);
// The reader of the text, apart for tests and fuzzing.
std::optional<PidFileContent> pid_file_parse(std::string_view text);

// Writes this process's id and image stem ("qfc" when unknown), whole or
// not at all (a private-file write, mode 0644). Errors: the private-file
// texts, among them "写 {} 失败:{}".
std::expected<void, std::string> pid_file_write(const std::filesystem::path& path);

// Deletes the file when it names this process; every failure is ignored.
void pid_file_remove_if_ours(const std::filesystem::path& path);

// Held by a tunnel run over the pid file it wrote: letting go removes the
// file when it still names this process.
class PidFile {
 public:
  explicit PidFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PidFile() {
    if (!path_.empty()) pid_file_remove_if_ours(path_);
  }
  PidFile(PidFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  PidFile& operator=(PidFile&&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qf::client
