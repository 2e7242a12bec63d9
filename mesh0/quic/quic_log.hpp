#pragma once
// The log target of the QUIC legs' modules.

#include <string_view>

namespace qf::mesh0 {

inline constexpr std::string_view kQuicTarget = "qf_mesh0::mesh0::quic";

}  // namespace qf::mesh0
