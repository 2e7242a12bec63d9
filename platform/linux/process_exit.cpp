/*
 * Flushes stdio buffers, then exits immediately without running atexit handlers or destructors.
 */
#include "platform/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace qf::platform {

void process_exit_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace qf::platform
