#pragma once
// Runs a console program and collects what it prints.
//
// The program is found by name: first in the console-tool stand-in folder
// next to the executable ("tools/"), then along PATH. Each argument reaches
// the program as one argument, untouched; standard input is empty; standard
// output and standard error are drained together until both close.

#include <expected>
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

// Error: a ready-to-show text naming the program and the system error.
std::expected<ProcessOutput, std::string> process_run(std::string_view program, std::span<const std::string> args);

std::expected<ProcessOutput, std::string> process_run(std::string_view program,
                                                      std::initializer_list<std::string> args);

// The full path `process_run` would start for `program`, or empty.
std::string process_resolve(std::string_view program);

}  // namespace qf::platform
