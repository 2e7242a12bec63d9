#pragma once
// The checks before a tunnel starts: administrator rights, and no other live
// tunnel owning the pid file.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace qf::client {

// Whether the pid file names another live tunnel, and the pid it names (0
// without a readable pid file).
std::pair<bool, std::uint32_t> tunnel_pid_running();

// The text for a live tunnel with `pid`.
std::string live_tunnel_text(std::uint32_t pid);

// Administrator rights first, then the pid file.
std::expected<void, std::string> tunnel_preflight();

}  // namespace qf::client
