#pragma once
// Running a piece of work on a thread of its own with a stack of a chosen
// size (std::thread cannot size its stack).

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace qf::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for
// it. Error: the system's message when the thread cannot be started.
std::expected<void, std::string> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace qf::platform
