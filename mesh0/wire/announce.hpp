// Bodies of the small sealed messages: lane and QUIC announcements, path-MTU
// probes and their acknowledgements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qf::mesh0 {

inline constexpr std::size_t kLaneAnnounceLen = 8;
inline constexpr std::uint8_t kLaneAnnounceVersion = 1;
inline constexpr std::uint8_t kMaxLanes = 4;

inline constexpr std::size_t kQuicAnnounceLen = 36;
inline constexpr std::uint8_t kQuicAnnounceVersion = 1;
inline constexpr std::uint8_t kQuicModeFast = 1;
inline constexpr std::uint8_t kQuicModeReliable = 2;

inline constexpr std::size_t kMtuProbeMinBody = 4;

struct LaneAnnounce {
  std::uint8_t lanes = 1;  // at least 1; parsing clamps it to kMaxLanes
  std::uint16_t port = 0;
};

struct QuicAnnounce {
  std::uint16_t port = 0;  // non-zero
  std::uint8_t mode = kQuicModeFast;
  std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 of the certificate (DER)
};

std::array<std::uint8_t, kLaneAnnounceLen> lane_announce_encode(const LaneAnnounce& a);
// Length 8, version 1 and lanes >= 1, else nothing; lanes above 4 become 4.
std::optional<LaneAnnounce> lane_announce_parse(std::span<const std::uint8_t> body);

std::array<std::uint8_t, kQuicAnnounceLen> quic_announce_encode(const QuicAnnounce& a);
// Length 36, version 1, mode 1 or 2 and a non-zero port, else nothing.
std::optional<QuicAnnounce> quic_announce_parse(std::span<const std::uint8_t> body);

// Bytes an MtuProbe adds around its body in the underlay IP packet: IP header
// (20 or 40), UDP 8, mesh0 header 16, tag 16, and 19 with camouflage.
std::size_t mtu_probe_overhead(bool ipv6, bool obfs_on);
// Body that fills an underlay IP packet of exactly `probed_size` bytes: the
// size as u32 followed by zeros, at least 4 bytes.
std::vector<std::uint8_t> mtu_probe_body(std::uint32_t probed_size, std::size_t overhead);
// The probed size in a probe or acknowledgement body; nothing when shorter
// than 4 bytes. The acknowledgement body is the first 4 bytes of the probe.
std::optional<std::uint32_t> mtu_probe_size(std::span<const std::uint8_t> body);

}  // namespace qf::mesh0
