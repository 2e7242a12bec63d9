#pragma once
// What the engine keeps per configured peer, and the structural fields of the
// configuration it was built from.

#include "mesh0/relay/arq.hpp"
#include "mesh0/base/engine_clock.hpp"
#include "mesh0/engine/engine_compress.hpp"
#include "platform/sockaddr.hpp"

#include <array>
#include <chrono>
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

// What the status file counts for the peer (the compression counters live
// in `compress`).
struct PeerCounters {
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_total = 0;
  std::uint64_t rx_plain_bytes = 0;
  std::uint64_t rx_direct_packets = 0;  // packets opened on the direct session path
  std::uint64_t sessions_made = 0;
  std::uint64_t decrypt_failures = 0;
};

// Handshakes with the peer.
struct PeerHandshake {
  std::uint32_t local_index = 0;   // the index of the newest HandshakeInit
  std::uint32_t init_repeats = 0;  // HandshakeInits repeated while a session lives
  // HandshakeInits the socket refused, in all and by the family of the
  // address tried (a successful send does not reset them; a reload does).
  std::uint32_t send_failures = 0;
  std::uint32_t send_failures_v4 = 0;
  std::uint32_t send_failures_v6 = 0;
  // Our own dialling waits while the peer may still confirm an answer we
  // sent it, for one handshake timeout from the first such answer. An answer
  // left unconfirmed that long spends the wait until a session is made again:
  // answers to replayed inits cannot hold our dialling off again and again.
  std::optional<Instant> answer_wait_since;
  bool answer_wait_spent = false;
};

// Path-MTU probing (pmtu.hpp) and the round-trip time its acknowledgements
// measure.
struct PeerPathMtu {
  std::optional<PmtuProbe> probe;
  std::optional<std::uint64_t> reprobe_at;  // the next cycle starts then
  std::optional<std::uint32_t> path_mtu;
  std::uint32_t lo = 1280;
  std::uint32_t hi = 0;
  std::uint32_t ceiling = 0;
  std::uint32_t acks_total = 0;
  std::uint32_t cycle_acks = 0;
  bool fallback_tried = false;
  bool cycle_acked = false;
  std::uint64_t probe_sent_ms = 0;  // the probe a round-trip sample waits for (0: none)
  std::optional<std::uint32_t> rtt_ms;
};

// Handshake timeouts in a row after which the direct path counts as given
// up and the peer's traffic takes a relay; the direct-silence check and the
// refused sends give it up by setting the count to this value.
inline constexpr std::uint32_t kDirectDeadFailures = 8;

// Relay choice and the health of the direct path.
struct PeerRelay {
  std::optional<std::int64_t> via;   // the relay the configuration names
  std::optional<std::int64_t> hint;  // the relay preferred once the direct path fails
  bool force = false;                // relay first, direct only as a probe
  LastRoute last_route;
  std::uint32_t direct_failures = 0;  // kDirectDeadFailures and up: the direct path is given up
  // The direct-silence window: its start, and counters.rx_direct_packets then.
  std::optional<Instant> silence_since;
  std::uint64_t rx_direct_seen = 0;
  std::uint64_t last_direct_probe_ms = 0;
};

// The retransmission layer on the relay leg to this neighbour (arq.hpp).
struct PeerArq {
  bool capable = false;  // the neighbour speaks the layer
  std::uint8_t hello_pending = 0;
  std::uint8_t generation = 0;
  std::uint64_t last_hello_ms = 0;
  std::uint64_t last_relay_rx_ms = 0;  // last relay traffic with this neighbour
  std::optional<ArqTx> tx;
  std::optional<ArqRx> rx;
};

// Where the peer is reached.
struct PeerEndpoint {
  DialPair dial;                 // where handshakes and probes go; other = the other family
  DialPair configured;           // the pair as the configuration last gave it
  std::uint64_t last_rx_ms = 0;  // last authenticated packet from the peer
};

// Announcements still owed to the peer (the compression capability's budget
// lives in `compress`).
struct PeerAnnounce {
  std::uint8_t lane_pending = 0;
  std::uint8_t quic_pending = 0;
  std::uint64_t last_quic_ms = 0;  // the last QuicAnnounce sent
};

struct PeerState {
  std::int64_t node_id = 0;
  Key32 public_key{};
  std::uint32_t vtep_ip = 0;
  bool client = false;  // its packets must come from its own addresses
  std::vector<std::uint32_t> mapped_addrs;
  std::unordered_set<std::uint32_t> mapped_set;
  CompressPeer compress;  // state, announce budget and counters of payload compression

  PeerCounters counters;
  PeerHandshake handshake;
  PeerPathMtu pmtu;
  PeerRelay relay;
  PeerArq arq;
  PeerEndpoint endpoint;
  PeerAnnounce announce;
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
