/*
 * Locates external programs and runs them, collecting stdout, stderr and the exit code.
 * process_resolve searches an explicit path, then the override directory alone if one is set,
 * otherwise tools_dir and then PATH. process_run_checked spawns through spawn_tied with two pipes,
 * closes the parent's write ends, drains both pipes with poll and only then reaps the child.
 * process_run turns start failures into message text.
 */
#include "platform/process.hpp"

#include "platform/exe_path.hpp"
#include "platform/linux/spawn_tied.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>

namespace qf::platform {
namespace {

bool is_executable(const std::filesystem::path& p) {
  // access X_OK also succeeds on searchable directories, so these are excluded explicitly.
  return ::access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p);
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

// The override may be set and read from different threads, so the mutex guards it and readers get
// a copy.
std::mutex g_override_mu;
std::optional<std::filesystem::path> g_override;

std::optional<std::filesystem::path> tools_override() {
  std::lock_guard lock(g_override_mu);
  return g_override;
}

std::string sys_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Reads both pipes until both report end of file.
void drain(int out_fd, int err_fd, ProcessOutput& res) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* bufs[2] = {&res.out, &res.err};
  int open_count = 2;
  char chunk[16384];
  while (open_count > 0) {
    // Any poll error other than EINTR stops draining, so the output may be partial.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        bufs[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus the signal number, e.g. signal 9 gives 137. A waitpid
  // failure gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string process_resolve(std::string_view program) {
  // Names containing a slash are used as given, without any search.
  if (program.find('/') != std::string_view::npos) {
    return is_executable(std::filesystem::path(program)) ? std::string(program) : std::string{};
  }
  // When an override is set, only that directory is searched, with no PATH fallback.
  if (auto only = tools_override()) {
    return is_executable(*only / program) ? (*only / program).string() : std::string{};
  }
  auto tools = tools_dir();
  if (!tools.empty() && is_executable(tools / program)) return (tools / program).string();
  const char* path = std::getenv("PATH");
  // Empty PATH entries, as in "a::b", are skipped by the dir.empty() check.
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  while (true) {
    auto colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && is_executable(dir / program)) return (dir / program).string();
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

void process_set_tools_dir_override(const std::filesystem::path& dir) {
  std::lock_guard lock(g_override_mu);
  if (dir.empty()) {
    g_override.reset();
  } else {
    g_override = dir;
  }
}

std::expected<ProcessOutput, ProcessStartError> process_run_checked(std::string_view program,
                                                                    std::span<const std::string> args) {
  std::string path = process_resolve(program);
  // A program that cannot be resolved is reported as ENOENT.
  if (path.empty()) return std::unexpected(ProcessStartError{ENOENT, sys_error(ENOENT)});

  Pipe out, err;
  if (!out.open() || !err.open()) {
    int e = errno;
    return std::unexpected(ProcessStartError{e, sys_error(e)});
  }

  std::vector<char*> argv;
  // argv[0] is the name as the caller gave it, not the resolved path.
  std::string name(program);
  argv.push_back(name.data());
  // argv needs mutable char pointers, so the arguments are copied and stay alive until the spawn
  // returns.
  std::vector<std::string> copies(args.begin(), args.end());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Tied to the calling thread, which waits for it: it ends with this process.
  auto pid = spawn_tied(SpawnTied{path.c_str(), argv.data(), out.w, err.w, false});
  if (!pid) return std::unexpected(ProcessStartError{pid.error(), sys_error(pid.error())});

  ::close(out.w);
  out.w = -1;
  ::close(err.w);
  err.w = -1;
  ProcessOutput res;
  // Draining happens before reaping, so a child that fills a pipe cannot block forever.
  drain(out.r, err.r, res);
  res.exit_code = wait_exit(*pid);
  return res;
}

std::expected<ProcessOutput, std::string> process_run(std::string_view program, std::span<const std::string> args) {
  auto r = process_run_checked(program, args);
  if (r) return std::move(*r);
  // ENOENT can also come from the spawn itself, so resolving again tells a missing program apart
  // from other start failures.
  if (r.error().code == ENOENT && process_resolve(program).empty()) {
    return std::unexpected(fmt::format("找不到程序 {}", program));
  }
  return std::unexpected(fmt::format("启动 {} 失败:{}", program, r.error().text));
}

std::expected<ProcessOutput, std::string> process_run(std::string_view program,
                                                      std::initializer_list<std::string> args) {
  return process_run(program, std::span<const std::string>(args.begin(), args.size()));
}

}  // namespace qf::platform
