/*
 * Starts a program with its output and error streams on pipes and tracks it through a
 * ChildProcess. child_start finds the program, makes both pipes, spawns the child with the write
 * ends, and hands the pid and the read ends to a ChildProcess. Callers then drain each stream with
 * read_all, poll with try_wait or block in wait, and may call kill_group. The exit code is kept in
 * exit_ once the child has been reaped, so later calls return it without asking the system again.
 */
#include "platform/child_process.hpp"

#include "platform/linux/spawn_tied.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace qf::platform {
namespace {

std::string sys_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A normal exit gives its status; a signal gives 128 plus its number, so SIGKILL (9) gives 137;
// any other status gives -1.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Setting -1 makes a second call do nothing, so read_all, move assignment and the destructor can
// all call it on the same member.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The source is left with -1 and no exit code, so its destructor closes nothing that this object
// now owns.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      exit_(std::exchange(o.exit_, std::nullopt)) {}

// This object's own pipes are closed before the other's are taken; its child is neither waited for
// nor killed.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_fd(out_);
    close_fd(err_);
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    exit_ = std::exchange(o.exit_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(out_);
  close_fd(err_);
}

std::string ChildProcess::read_all(ChildStream stream) {
  // A reference to the member, so the close below marks that stream as done and a second call
  // returns an empty string at once.
  int& fd = stream == ChildStream::Out ? out_ : err_;
  std::string buf;
  char chunk[16384];
  while (fd >= 0) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close_fd(fd);
  return buf;
}

// The cached code is needed: after one waitpid has reaped the child, a second would fail. An
// interrupted wait is reported as still running.
std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  if (exit_) return exit_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) {
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(sys_error(errno));
  }
  if (r == 0) return std::nullopt;
  exit_ = exit_code(status);
  return exit_;
}

void ChildProcess::kill_group() {
  // The guard matters: with pid_ at -1 the negated pid would be 1 and the signal would go to that
  // process; a negative pid signals the whole group led by the child.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

int ChildProcess::wait() {
  if (exit_) return *exit_;
  int status = 0;
  // Interrupted waits are retried; any other failure returns -1 and caches nothing.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  exit_ = exit_code(status);
  return *exit_;
}

std::expected<ChildProcess, ProcessStartError> child_start(std::string_view program,
                                                           std::span<const std::string> args) {
  std::string path = process_resolve(program);
  // An unresolved program is reported as ENOENT.
  if (path.empty()) return std::unexpected(ProcessStartError{ENOENT, sys_error(ENOENT)});
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(ProcessStartError{errno, sys_error(errno)});
  // errno is saved before the first pipe is closed, since close may change it.
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(ProcessStartError{e, sys_error(e)});
  }
  // argv[0] is the program as the caller named it, not the resolved path; the copies give mutable
  // buffers for argv's char pointers.
  std::string name(program);
  std::vector<std::string> copies(args.begin(), args.end());
  std::vector<char*> argv{name.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its own group, so that a time limit ends whatever it started too; tied
  // to the calling thread, so that it ends with this process.
  auto pid = spawn_tied(SpawnTied{path.c_str(), argv.data(), out[1], err[1], true});
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed above whatever the spawn did, so read_all sees end of file
  // once the child's copies close; on failure the read ends go too.
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(ProcessStartError{pid.error(), sys_error(pid.error())});
  }
  ChildProcess child;
  child.pid_ = *pid;
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

}  // namespace qf::platform
