#include "platform/linux/spawn_tied.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qf::platform {
namespace {

// Descriptors at or above `from`, except `keep`, are closed.
void spawn_close_from(int from, int keep, int limit) {
  auto range = [limit](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::close_range(lo, hi, 0) == 0) return;
    for (unsigned fd = lo; fd <= hi && fd < static_cast<unsigned>(limit); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < from) {
    range(static_cast<unsigned>(from), ~0U);
    return;
  }
  if (keep > from) range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1));
  range(static_cast<unsigned>(keep + 1), ~0U);
}

// Handlers of this process must not run in the child before the exec (it
// shares their pipes and files): each caught signal goes back to its default.
void spawn_handlers_default() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    (void)::sigaction(sig, &sa, nullptr);
  }
}

struct SpawnChildPlan {
  const SpawnTied& what;
  pid_t parent;
  int report_fd;  // close-on-exec: gets the errno of a failed step
  int fd_limit;
  const sigset_t& mask;  // the starting thread's own mask, for the program
};

[[noreturn]] void spawn_child_fail(const SpawnChildPlan& p, int err) {
  (void)!::write(p.report_fd, &err, sizeof err);
  ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void spawn_child_run(const SpawnChildPlan& p) {
  auto fail = [&p](int err) { spawn_child_fail(p, err); };
  // The tie to the owner. The kernel sends the signal when the thread that
  // forked ends; on Windows the same tie is a job object with
  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that the tool is assigned to as it is
  // created (suspended, resumed once assigned), whose one handle the owner
  // holds: it closes with the owner, and the job ends the tool and all it
  // started.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // An owner that died before the line above sends nothing: then the child
  // has been handed to another parent already.
  if (::getppid() != p.parent) ::_exit(127);
  if (p.what.own_group && ::setpgid(0, 0) != 0) fail(errno);
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) fail(errno);
  if (::dup2(in, 0) < 0 || ::dup2(p.what.out_fd, 1) < 0 || ::dup2(p.what.err_fd, 2) < 0) fail(errno);
  // Nothing else reaches the program, not even a descriptor some library
  // opened without close-on-exec (a netlink socket held by a child would
  // keep what the kernel ties to it alive after we are gone).
  spawn_close_from(3, p.report_fd, p.fd_limit);
  spawn_handlers_default();
  ::sigprocmask(SIG_SETMASK, &p.mask, nullptr);
  ::execve(p.what.path, p.what.argv, environ);
  spawn_child_fail(p, errno);
}

int spawn_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1 << 20) return 1 << 20;
  return static_cast<int>(r.rlim_cur);
}

// The child's report: 0 once it has executed the program, else its errno.
int spawn_child_report(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got == sizeof err ? (err != 0 ? err : EINVAL) : 0;
}

}  // namespace

std::expected<pid_t, int> spawn_tied(const SpawnTied& what) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const int limit = spawn_fd_limit();
  const pid_t parent = ::getpid();
  // No handler of this process runs in the child before it is reset.
  sigset_t all, mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  const pid_t pid = ::fork();
  if (pid == 0) spawn_child_run(SpawnChildPlan{what, parent, report[1], limit, mask});
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_err);
  }
  const int err = spawn_child_report(report[0]);
  ::close(report[0]);
  if (err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

}  // namespace qf::platform
