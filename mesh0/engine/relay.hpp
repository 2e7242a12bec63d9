#pragma once
// Relay path decisions: whether traffic to a peer goes through another node,
// which node carries it, and how a relay packet leaves on its next leg.
// Functions over the peer table and a few facts about sessions and
// endpoints, so they are exercised without an engine.

#include "mesh0/engine/engine_peer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qf::mesh0 {

// The packet type code of Data, as byte 17 of a relay packet carries it
// (the inner packet's type): only Data travels in retransmission frames.
inline constexpr std::uint8_t kInnerCodeData = 4;
// Whether a relay packet carries Data (the kind that travels in frames).
inline bool relay_carries_data(std::span<const std::uint8_t> q) { return q.size() > 17 && q[17] == kInnerCodeData; }
// The retransmission frame's header ahead of the relay packet (arq.hpp).
inline constexpr std::size_t kArqFrameOverhead = 8;

// What relay choice needs to know of the engine.
struct RelayView {
  std::int64_t self = 0;
  const std::unordered_map<std::int64_t, PeerState>* peers = nullptr;
  const std::unordered_map<std::int64_t, std::int64_t>* last_relay = nullptr;
  std::vector<std::int64_t> session_nodes;         // nodes with a current session
  std::function<bool(std::int64_t)> has_endpoint;  // current underlay address known
};

bool relay_view_has_session(const RelayView& v, std::int64_t node);

// The relay for a node: configured relay first, then (only while the direct
// path fails) hint, last relay, and the best-ranked candidate.
std::optional<std::int64_t> relay_pick(const RelayView& v, std::int64_t node);

// Whether outbound traffic to a node goes through a relay now, and which.
std::optional<std::int64_t> relay_route(const RelayView& v, std::int64_t node);

// How one relay packet leaves towards a neighbour.
enum class LegMode { Plain, BypassMtu, Arq };
// `overhead` is the neighbour's path overhead (none without an endpoint).
LegMode relay_leg_mode(bool relay_arq, std::span<const std::uint8_t> relay_packet, const PeerState* neighbour,
                       std::optional<std::uint32_t> overhead);

// Counts one failed direct send; true when this one gave the path up and a
// relay is configured (the caller logs the switch).
bool direct_failure_count(PeerState& p);

// The camouflage flag of the configured obfs text: "quic" after trimming.
bool obfs_is_quic(std::string_view obfs);

}  // namespace qf::mesh0
