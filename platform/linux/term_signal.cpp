#include "platform/term_signal.hpp"

#include <pthread.h>
#include <signal.h>

namespace qf::platform {
namespace {

sigset_t term_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

void term_signals_block() {
  sigset_t s = term_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void term_signal_wait() {
  sigset_t s = term_set();
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {
  }
}

}  // namespace qf::platform
