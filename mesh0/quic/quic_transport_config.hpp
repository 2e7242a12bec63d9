#pragma once
// The QUIC settings both ends use. Where the QUIC library has no setting
// for a value (the send window, the datagram receive buffer, the initial
// congestion window of BBR), its nearest behaviour is kept; see the .cpp.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

namespace qf::mesh0 {

inline constexpr std::uint64_t kQuicIdleTimeout = 60 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kQuicKeepAlive = 15 * NGTCP2_SECONDS;
inline constexpr std::uint64_t kQuicStreamWindow = 2 * 1024 * 1024;
inline constexpr std::uint64_t kQuicConnWindow = 2 * 1024 * 1024;
inline constexpr std::uint64_t kQuicMaxDatagramFrame = 65535;
inline constexpr std::uint64_t kQuicPeerUniStreams = 100;  // 8 data streams + the self-report, with room

// Fills the library's defaults, then this system's values; `now` is the
// connection's initial timestamp.
void quic_transport_config(ngtcp2_settings& settings, ngtcp2_transport_params& params, std::uint64_t now);

}  // namespace qf::mesh0
