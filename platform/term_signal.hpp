#pragma once
// Termination requests (Ctrl+C, a service stop, the end of a desktop
// session).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qf::platform {

// Keeps the termination signals from ending the process; call before
// starting any thread so that every thread inherits it.
void term_signals_block();

// Blocks until a termination signal arrives.
void term_signal_wait();

// One termination request: its name as people know it ("SIGTERM").
struct TermRequest {
  std::string_view name;
};

// While it lives, a termination request (SIGTERM, SIGINT, SIGHUP) no longer
// ends the process: each one is handed to the callback, in order of arrival,
// on a thread of the watch's own, never inside a signal handler. One watch
// per process at a time. Ending it restores the handling there was before.
class TermWatch {
 public:
  ~TermWatch();
  TermWatch(const TermWatch&) = delete;
  TermWatch& operator=(const TermWatch&) = delete;

  struct State;

 private:
  friend std::expected<std::unique_ptr<TermWatch>, std::string> term_watch_start(
      std::function<void(TermRequest)> on_request);
  explicit TermWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the watch; error: the system's message (or a watch already runs).
std::expected<std::unique_ptr<TermWatch>, std::string> term_watch_start(std::function<void(TermRequest)> on_request);

}  // namespace qf::platform
