/*
 * Turns SIGTERM, SIGINT and SIGHUP into callback calls on a dedicated thread through a pipe. The
 * signal handler writes the signal's number as one byte, and the thread reads it and runs the
 * callback outside signal context. The global write end allows only one watch at a time.
 * Destroying the TermWatch restores the earlier handlers, clears the global and wakes the thread
 * with a zero byte, so the thread exits before the pipe closes. term_signals_block and
 * term_signal_wait instead let a thread block SIGINT and SIGTERM and wait for one synchronously.
 */
#include "platform/term_signal.hpp"

#include "platform/sys_error.hpp"
#include "platform/thread_name.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace qf::platform {
namespace {

sigset_t term_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

struct Watched {
  int number;
  std::string_view name;
};
constexpr std::array<Watched, 3> kWatched{{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

// The write end of the running watch's pipe; -1 when none runs. The handler
// only writes the signal's number there (write is async-signal-safe).
std::atomic<int> g_watch_fd{-1};

extern "C" void on_term_signal(int number) {
  // write may change errno, which the interrupted code could be about to read, so errno is put
  // back afterwards.
  int saved = errno;
  int fd = g_watch_fd.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void term_signals_block() {
  sigset_t s = term_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void term_signal_wait() {
  sigset_t s = term_set();
  int sig = 0;
  // sigwait returns an error code instead of setting errno, and it is retried until a signal is
  // taken. The signals must already be blocked (term_signals_block).
  while (sigwait(&s, &sig) != 0) {
  }
}

struct TermWatch::State {
  int read_fd = -1;
  int write_fd = -1;
  std::array<struct sigaction, kWatched.size()> before{};
  std::thread thread;
};

TermWatch::TermWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

TermWatch::~TermWatch() {
  // Handlers are restored first, so no further signal writes into a pipe that is about to close.
  for (std::size_t i = 0; i < kWatched.size(); ++i) ::sigaction(kWatched[i].number, &state_->before[i], nullptr);
  g_watch_fd.store(-1);
  unsigned char stop = 0;
  (void)!::write(state_->write_fd, &stop, 1);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->read_fd);
  ::close(state_->write_fd);
}

std::expected<std::unique_ptr<TermWatch>, std::string> term_watch_start(std::function<void(TermRequest)> on_request) {
  auto state = std::make_unique<TermWatch::State>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sys_error_text(last_sys_error()));
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  // A full pipe drops further requests rather than blocking the handler.
  ::fcntl(state->write_fd, F_SETFL, ::fcntl(state->write_fd, F_GETFL) | O_NONBLOCK);
  int expected = -1;
  // The exchange succeeds only while no other watch has published its write end.
  if (!g_watch_fd.compare_exchange_strong(expected, state->write_fd)) {
    ::close(state->read_fd);
    ::close(state->write_fd);
    return std::unexpected(std::string("termination requests are already watched"));
  }
  try {
    state->thread = std::thread([fd = state->read_fd, on_request = std::move(on_request)] {
      set_current_thread_name("qf-signals");
      for (;;) {
        unsigned char byte = 0;
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file, a read error or the zero stop byte ends the thread.
        if (n != 1 || byte == 0) return;
        for (const auto& w : kWatched) {
          if (w.number != byte) continue;
          try {
            on_request(TermRequest{w.name});
          } catch (...) {
          }
        }
      }
    });
  } catch (const std::system_error& e) {
    g_watch_fd.store(-1);
    ::close(state->read_fd);
    ::close(state->write_fd);
    return std::unexpected(std::string(e.what()));
  }
  struct sigaction action {};
  action.sa_handler = on_term_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Handlers are installed only once the thread exists. The earlier actions are kept for the
  // destructor. SA_RESTART resumes system calls that the signal interrupts.
  for (std::size_t i = 0; i < kWatched.size(); ++i) ::sigaction(kWatched[i].number, &action, &state->before[i]);
  return std::unique_ptr<TermWatch>(new TermWatch(std::move(state)));
}

}  // namespace qf::platform
