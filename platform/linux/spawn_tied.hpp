#pragma once
// Linux helper of the process runners: starts a program tied to the thread
// that starts it, so that no console tool outlives its owner.

#include <sys/types.h>

#include <expected>
#include <string>

namespace qf::platform {

struct SpawnTied {
  const char* path = nullptr;  // the program's full path
  char* const* argv = nullptr;
  int out_fd = -1;         // becomes standard output
  int err_fd = -1;         // becomes standard error
  bool own_group = false;  // in a process group of its own
};

// Starts the program with standard input from /dev/null, standard output and
// error on the given descriptors and no other descriptor of this process.
// It is killed (SIGKILL) when the thread that started it ends, and so when
// this process dies in any way: callers start programs from a thread that
// waits for them. The child's pid, or the system error code (also when the
// program could not be executed).
std::expected<pid_t, int> spawn_tied(const SpawnTied& what);

}  // namespace qf::platform
