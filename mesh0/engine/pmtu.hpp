#pragma once
// Path-MTU probing per peer: a bisection between the largest outer size known
// to pass and the smallest known to fail, driven by probe acknowledgements.
// Pure state changes on the peer record; the caller sends the probes.

#include "mesh0/engine/engine_peer.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qf::mesh0 {

// Wait between two sends of a probe, and sends of one size before it counts as lost.
inline constexpr std::uint64_t kPmtuProbeSpacingMs = 2000;
inline constexpr std::uint8_t kPmtuTries = 3;
// The bisection stops once the gap between passing and failing sizes is this small.
inline constexpr std::uint32_t kPmtuConverged = 4;
// The IPv6 minimum MTU: the floor, and the one rescue probe when nothing passed.
inline constexpr std::uint32_t kPmtuRescue = 1280;
// A converged path is measured again after 10 minutes.
inline constexpr std::uint64_t kPmtuReprobeMs = 600000;
// The probe payload carries the size in its first four bytes.
inline constexpr std::size_t kPmtuPayloadMin = 4;

struct PmtuSend {
  bool send = false;
  std::uint32_t size = 0;
};

// One step of the probe state machine at `now_ms`.
PmtuSend pmtu_step(PeerState& p, std::uint64_t now_ms);

// The socket refused a probe of `size` as larger than the path allows.
void pmtu_too_large(PeerState& p, std::uint32_t size, std::uint64_t now_ms);

// An authenticated MtuProbeAck payload arrived.
void pmtu_ack_receive(PeerState& p, std::span<const std::uint8_t> payload, std::uint64_t now_ms);

// The MtuProbe payload for an outer size: max(size - overhead, 4) bytes, the
// size big-endian in the first four, zeros after.
std::vector<std::uint8_t> pmtu_probe_payload(std::uint32_t size, std::uint32_t overhead);

// The MtuProbeAck payload answering a probe payload; none below 4 bytes.
std::optional<std::vector<std::uint8_t>> pmtu_ack_payload(std::span<const std::uint8_t> probe);

// Bytes a mesh0 packet adds on a path: IP + UDP + header + tag, plus the
// camouflage shell.
std::uint32_t path_overhead_for(bool ipv6, bool camouflage);

// path_mtu when the last cycle had acknowledgements.
std::optional<std::uint32_t> pmtu_trusted(const PeerState& p);

}  // namespace qf::mesh0
