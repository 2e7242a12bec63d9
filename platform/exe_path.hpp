#pragma once
// Where the running executable is.

#include <expected>
#include <filesystem>

namespace qf::platform {

// Absolute path of the running executable, or empty when it cannot be read.
std::filesystem::path exe_path();

// The same, or the system error code of the failed look-up.
std::expected<std::filesystem::path, int> exe_path_checked();

// The folder that holds it (empty when unknown).
std::filesystem::path exe_dir();

// The console-tool stand-in folder next to the executable.
std::filesystem::path tools_dir();

}  // namespace qf::platform
