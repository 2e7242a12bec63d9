#pragma once
// What the engine keeps per configured peer, and the structural fields of the
// configuration it was built from.

#include "mesh0/relay/arq.hpp"
#include "mesh0/base/engine_clock.hpp"
#include "mesh0/engine/engine_compress.hpp"
#include "platform/sockaddr.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qf::mesh0 {

using Key32 = std::array<std::uint8_t, 32>;
using platform::SockAddr;

// The structural fields of a configuration, in the order the reload compares them.
struct ConfigSnapshot {
  std::int64_t node_id = 0;
  std::string kind;
  std::string interface;
  std::uint16_t listen_port = 0;
  std::string obfs;
  std::uint32_t mtu = 0;
  std::string private_key_file;
  std::string vtep_ip;
  std::uint8_t vtep_prefix_len = 0;
  bool batch_io = false;
  bool relay_arq = false;
  std::uint32_t assumed_path_mtu = 0;
  std::uint8_t lanes = 0;
  std::string quic;  // trimmed
  friend bool operator==(const ConfigSnapshot&, const ConfigSnapshot&) = default;
};

// Outbound route as last seen by the route-change check.
struct LastRoute {
  bool relayed = false;
  std::int64_t relay = 0;
  friend bool operator==(const LastRoute&, const LastRoute&) = default;
};

// Path-MTU probe in flight.
struct PmtuProbe {
  std::uint64_t sent_ms = 0;
  std::uint32_t size = 0;
  std::uint8_t tries_left = 0;
};

// A pair of underlay addresses: the current one and the other family's.
struct DialPair {
  std::optional<SockAddr> current;
  std::optional<SockAddr> other;
};

struct PeerState {
  std::optional<std::int64_t> relay_hint;
  std::optional<std::int64_t> relay_via;
  LastRoute last_route;
  std::optional<PmtuProbe> pmtu_probe;
  std::optional<std::uint64_t> pmtu_reprobe_at;
  std::optional<std::uint32_t> path_mtu;
  std::uint32_t pmtu_lo = 1280;
  std::uint32_t pmtu_hi = 0;
  std::uint32_t pmtu_ceiling = 0;
  std::uint32_t pmtu_acks_total = 0;
  std::uint32_t pmtu_cycle_acks = 0;
  bool pmtu_fallback_tried = false;
  bool pmtu_cycle_acked = false;
  std::vector<std::uint32_t> mapped_addrs;
  std::optional<std::uint32_t> rtt_ms;
  CompressPeer compress;  // state, announce budget and counters of payload compression
  std::optional<Instant> silence_since;
  DialPair dial;
  DialPair endpoints;
  std::unordered_set<std::uint32_t> mapped_set;
  std::int64_t node_id = 0;
  Key32 public_key{};
  std::uint64_t last_rx_ms = 0;
  std::uint64_t rx_direct_packets = 0;
  std::uint64_t last_direct_probe_ms = 0;
  std::uint64_t probe_sent_ms = 0;
  std::uint64_t rx_direct_seen = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_total = 0;
  std::uint64_t rx_plain_bytes = 0;
  std::uint64_t sessions_made = 0;
  std::uint64_t decrypt_failures = 0;
  std::uint64_t last_quic_announce_ms = 0;
  std::uint64_t last_arq_hello_ms = 0;
  std::uint64_t last_relay_rx_ms = 0;
  std::uint32_t hs_send_failures = 0;
  std::uint32_t hs_send_failures_v4 = 0;
  std::uint32_t hs_send_failures_v6 = 0;
  std::uint32_t direct_failures = 0;
  std::uint32_t init_repeats = 0;
  std::uint32_t vtep_ip = 0;
  std::uint32_t local_index = 0;
  bool client = false;
  bool relay_force = false;
  bool arq_capable = false;
  std::uint8_t lane_announce_pending = 0;
  std::uint8_t quic_announce_pending = 0;
  std::uint8_t arq_hello_pending = 0;
  std::uint8_t arq_generation = 0;
  std::optional<ArqTx> arq_tx;
  std::optional<ArqRx> arq_rx;
};

// Stores the mapped list and rebuilds the set from it.
void peer_set_mapped(PeerState& peer, std::vector<std::uint32_t> addrs);

// The path-MTU start value: max(1280, tunnel MTU (+19 with camouflage) + 128
// (+8 with relay ARQ)), saturating.
std::uint32_t pmtu_start(std::uint32_t tunnel_mtu, bool camouflage, bool relay_arq);

// Resets the path-MTU state of a peer around a new ceiling.
void peer_pmtu_reset(PeerState& peer, std::uint32_t ceiling);

// "v4" for IPv4, IPv4-mapped and IPv4-compatible addresses (other than :: and
// ::1), "v6" otherwise.
std::string_view sockaddr_family_label(const SockAddr& a);

}  // namespace qf::mesh0
