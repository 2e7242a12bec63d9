/*
 * Reads the /proc/self/exe link for the executable's path; exe_dir and tools_dir build on exe_path
 * and pass an empty result through.
 */
#include "platform/exe_path.hpp"

#include <system_error>

namespace qf::platform {

std::filesystem::path exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : p;
}

std::expected<std::filesystem::path, int> exe_path_checked() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.value());
  return p;
}

std::filesystem::path exe_dir() {
  auto p = exe_path();
  return p.empty() ? p : p.parent_path();
}

std::filesystem::path tools_dir() {
  auto dir = exe_dir();
  // Empty stays empty, so a failure never becomes a relative "tools" path.
  return dir.empty() ? dir : dir / "tools";
}

}  // namespace qf::platform
