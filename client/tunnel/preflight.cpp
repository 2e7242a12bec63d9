/*
 * Refuses a tunnel start unless the process is elevated and the pid file names no other live
 * tunnel. tunnel_pid_running reads the pid file and asks process_check whether its pid and image
 * still run.
 */
#include "client/tunnel/preflight.hpp"

#include "client/tunnel/admin.hpp"
#include "client/tunnel/pid_file.hpp"
#include "client/tunnel/process_check.hpp"

#include <fmt/format.h>

namespace qf::client {

std::pair<bool, std::uint32_t> tunnel_pid_running() {
  auto c = pid_file_read(pid_file_path());
  // No readable pid file counts as no tunnel, with pid 0.
  if (!c) return {false, 0};
  return {pid_is_tunnel_process(c->pid, c->image), c->pid};
}

std::string live_tunnel_text(std::uint32_t pid) {
  return fmt::format("已有另一个 qfc 隧道在运行(pid {}),请先断开它 —— 同一台机器只能有一条隧道", pid);
}

std::expected<void, std::string> tunnel_preflight() {
  if (!is_admin()) return std::unexpected(std::string(kNeedAdmin));
  auto [running, pid] = tunnel_pid_running();
  if (running) return std::unexpected(live_tunnel_text(pid));
  return {};
}

}  // namespace qf::client
