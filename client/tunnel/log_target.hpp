#pragma once
// The log target of the tunnel manager's own lines.

#include <string_view>

namespace qf::client {

inline constexpr std::string_view kTunnelLog = "qf_client::tunnel";

}  // namespace qf::client
