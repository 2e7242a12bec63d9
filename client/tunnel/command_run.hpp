#pragma once
// Running a console tool that changes something (route, netsh).

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

// Starts `program` by name with `args` (each one argument), waits for it
// at most console_limit() and then kills it. Exit code 0 is success and the
// output is dropped. Errors: "执行 {program} 失败:{system error}" when it
// cannot be started (or waiting for it fails); "{program} {args joined by
// blanks} 超过 {}s 没返回,已杀掉" when it ran out of time;
// "{program} {args joined by blanks} 失败:{detail}" on another exit code,
// where the detail is the trimmed standard error, else the trimmed standard
// output (both decoded as console output).
std::expected<void, std::string> command_run(std::string_view program, std::span<const std::string> args);

}  // namespace qf::client
