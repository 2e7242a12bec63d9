#pragma once
// A console program started in a process group of its own with its standard
// output and standard error on pipes, for callers that poll it and may have
// to stop it (the console runner with a time limit). Standard input is
// empty (/dev/null), as for process_run; no other descriptor of this process
// reaches the program. The program is found as process.hpp finds it. Like
// process_run's, it is killed when the thread that started it ends: start it
// from a thread that outlives it (that waits for it or kills it).

#include "platform/process.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf::platform {

enum class ChildStream { Out, Err };

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes that are still open; does not wait for the child.
  ~ChildProcess();

  // Reads one stream to its end (blocking) and closes it; a read error keeps
  // what was read so far. Each stream is read by one caller, typically a
  // thread of its own, so that neither pipe can fill up.
  std::string read_all(ChildStream stream);

  // Without blocking: the exit code once the child has ended (128 + signal
  // for a killed child), nothing while it runs, or the system error text.
  std::expected<std::optional<int>, std::string> try_wait();

  // Kills every process of the child's group (the child and whatever it
  // started that stayed in the group), so that no one keeps the pipes open.
  // Errors are ignored; the child still has to be waited for.
  void kill_group();

  // Blocks until the child has ended; its exit code (-1 when unknown).
  int wait();

 private:
  friend std::expected<ChildProcess, ProcessStartError> child_start(std::string_view, std::span<const std::string>);
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> exit_;
};

std::expected<ChildProcess, ProcessStartError> child_start(std::string_view program, std::span<const std::string> args);

}  // namespace qf::platform
