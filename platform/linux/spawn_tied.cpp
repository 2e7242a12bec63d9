#include "platform/linux/spawn_tied.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
// glibc's clone under its other exported name: ThreadSanitizer replaces
// clone() with a wrapper that treats every child as a fork (its runtime set
// up again inside the child, in this process's memory when it is shared).
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// The child shares this process's memory (see spawn_tied): its code is left
// uninstrumented, and it reaches the kernel through syscall(), which no
// sanitizer intercepts, never through a wrapper a sanitizer replaces.
#define QF_SPAWN_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

namespace qf::platform {
namespace {

struct SpawnChild {
  const SpawnTied* what;
  pid_t parent;
  int fd_limit;
  sigset_t mask;         // the starting thread's own mask, for the program
  bool caught[NSIG]{};   // signals this process has a handler for
  volatile int err = 0;  // the errno of the step that failed
};

QF_SPAWN_CHILD_CODE long child_call_ok(long rc, SpawnChild& c) {
  if (rc < 0) c.err = errno;
  return rc;
}

// `from` becomes descriptor `to`, kept across the exec.
QF_SPAWN_CHILD_CODE bool child_dup(int from, int to, SpawnChild& c) {
  if (from == to) return child_call_ok(::syscall(SYS_fcntl, to, F_SETFD, 0), c) >= 0;
  return child_call_ok(::syscall(SYS_dup3, from, to, 0), c) >= 0;
}

// Descriptors from 3 up are closed.
QF_SPAWN_CHILD_CODE void child_close_rest(const SpawnChild& c) {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  for (int fd = 3; fd < c.fd_limit; ++fd) ::syscall(SYS_close, fd);
}

// Runs in a child made with CLONE_VM | CLONE_VFORK: on a stack of its own, in
// this process's memory, while the starting thread waits for its exec.
QF_SPAWN_CHILD_CODE int spawn_child_run(void* arg) {
  SpawnChild& c = *static_cast<SpawnChild*>(arg);
  const SpawnTied& w = *c.what;
  // The tie to the owner. The kernel sends the signal when the thread that
  // started the child ends; on Windows the same tie is a job object with
  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that the tool is assigned to as it is
  // created (suspended, resumed once assigned), whose one handle the owner
  // holds: it closes with the owner, and the job ends the tool and all it
  // started.
  if (child_call_ok(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), c) != 0) return 127;
  // An owner that died before the line above sends nothing: then the child
  // has been handed to another parent already.
  if (::syscall(SYS_getppid) != c.parent) return 127;
  if (w.own_group && child_call_ok(::syscall(SYS_setpgid, 0, 0), c) != 0) return 127;
  const long in = child_call_ok(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC), c);
  if (in < 0) return 127;
  if (!child_dup(static_cast<int>(in), 0, c) || !child_dup(w.out_fd, 1, c) || !child_dup(w.err_fd, 2, c)) return 127;
  // Nothing else reaches the program, not even a descriptor some library
  // opened without close-on-exec (a netlink socket held by a child would
  // keep what the kernel ties to it alive after we are gone).
  child_close_rest(c);
  // Handlers of this process must not run in the child (it shares their
  // memory): each caught signal goes back to its default before the
  // starting thread's mask is restored.
  const unsigned long dfl[4] = {};  // the kernel's sigaction: SIG_DFL, no flags, empty mask
  for (int sig = 1; sig < NSIG; ++sig)
    if (c.caught[sig]) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, NSIG / 8);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &c.mask, nullptr, NSIG / 8);
  child_call_ok(::syscall(SYS_execve, w.path, w.argv, environ), c);
  return 127;
}

int spawn_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1 << 20) return 1 << 20;
  return static_cast<int>(r.rlim_cur);
}

// The child's own stack, above a guard page.
struct ChildStack {
  static constexpr std::size_t kSize = 64 << 10;
  static constexpr std::size_t kGuard = 4096;
  void* base = MAP_FAILED;

  ChildStack() {
    base = ::mmap(nullptr, kSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base != MAP_FAILED) ::mprotect(base, kGuard, PROT_NONE);
  }
  ~ChildStack() {
    if (base != MAP_FAILED) ::munmap(base, kSize + kGuard);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  void* top() const { return static_cast<char*>(base) + kSize + kGuard; }  // stacks grow down
};

}  // namespace

// The child is made as posix_spawn makes its own (CLONE_VM | CLONE_VFORK):
// no copy of this process's memory, whose page tables a fork copies and
// whose every page it then faults in again, at a cost that grows with the
// process (tens of milliseconds per tool in a large one).
std::expected<pid_t, int> spawn_tied(const SpawnTied& what) {
  ChildStack stack;
  if (stack.base == MAP_FAILED) return std::unexpected(errno);
  SpawnChild child;
  child.what = &what;
  child.parent = ::getpid();
  child.fd_limit = spawn_fd_limit();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    child.caught[sig] = ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
  }
  // No handler of this process runs in the child before it is reset.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &child.mask);
  const pid_t pid = __clone(spawn_child_run, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &child.mask, nullptr);
  if (pid < 0) return std::unexpected(clone_err);
  // The child has executed the program or ended by now.
  if (const int err = child.err; err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

}  // namespace qf::platform
