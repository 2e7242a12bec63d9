#pragma once
// Runs a console program and collects what it prints.
//
// The program is found by name: first in the console-tool stand-in folder
// next to the executable ("tools/"), then along PATH. Each argument reaches
// the program as one argument, untouched; standard input is empty; standard
// output and standard error are drained together until both close. No other
// descriptor of this process reaches the program. The program is tied to the
// thread that starts it (which waits for it here): it is killed when that
// thread ends, and so never outlives this process.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::platform {

struct ProcessOutput {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Why a program could not be started: the system error code and its text
// ("No such file or directory (os error 2)" for a program that is not found).
struct ProcessStartError {
  int code = 0;
  std::string text;
};

// Like `process_run`, with the start failure kept apart from its program name.
std::expected<ProcessOutput, ProcessStartError> process_run_checked(std::string_view program,
                                                                    std::span<const std::string> args);

// Error: a ready-to-show text naming the program and the system error.
std::expected<ProcessOutput, std::string> process_run(std::string_view program, std::span<const std::string> args);

std::expected<ProcessOutput, std::string> process_run(std::string_view program,
                                                      std::initializer_list<std::string> args);

// The full path `process_run` would start for `program`, or empty.
std::string process_resolve(std::string_view program);

// Test hook: programs named without a folder are looked up in `dir` only
// (not along PATH), so a test can point it at a folder that lacks a tool and
// see the start fail without ever reaching a real system tool. An empty path
// restores the normal lookup.
void process_set_tools_dir_override(const std::filesystem::path& dir);

}  // namespace qf::platform
