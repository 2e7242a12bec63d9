#pragma once
// A console tool with a time limit: both output streams are read while it
// runs, and when the limit passes its whole process group is killed. Every
// console call of a tunnel run goes through it (route, netsh, ipconfig, the
// PowerShell queries and scripts), so that one hung tool cannot hold up the
// run, its watchers or its teardown.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

struct ConsoleOutput {
  int exit_code = -1;
  std::string out;  // raw bytes
  std::string err;  // raw bytes
};

struct ConsoleFailure {
  enum class Kind : std::uint8_t {
    NotStarted,  // the program could not be started
    WaitFailed,  // asking whether it ended failed (the child was killed)
    TimedOut,    // the limit passed; the child and its group were killed
  };
  Kind kind = Kind::NotStarted;
  std::string text;  // the system's error text; empty for TimedOut
};

// Runs `program` with `args` (each one argument). A limit of 0 waits without
// end.
std::expected<ConsoleOutput, ConsoleFailure> console_run(std::string_view program, std::span<const std::string> args,
                                                         std::chrono::seconds limit);

// The limit of every console call of a tunnel run: 10 s unless a test set
// another (console_limit_set; 0 restores the default).
std::chrono::seconds console_limit();
void console_limit_set(std::chrono::seconds limit);

// "{program} {args joined by blanks} 超过 {}s 没返回,已杀掉".
std::string console_timeout_text(std::string_view program, std::span<const std::string> args,
                                 std::chrono::seconds limit);

}  // namespace qf::client
