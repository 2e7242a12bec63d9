#pragma once
// Where each peer node is reached: one underlay address per node id, learned
// from configuration and handshakes and moved by received packets (roaming),
// with per-node traffic counters. The send paths that use it are in
// peer_send.hpp.

#include "mesh0/device/transport.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qf::mesh0 {

struct EndpointRec {
  std::optional<SockAddr> learned;  // canonical
  std::optional<SockAddr> current;  // canonical; where packets go
  std::int64_t node_id = 0;
  std::uint64_t last_rx = 0;
  std::uint64_t last_tx = 0;
  std::uint64_t roams = 0;
  std::uint64_t rejected = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

struct EndpointTable {
  std::unordered_map<std::int64_t, EndpointRec> entries;
  std::uint64_t unmatched_drops = 0;
};

// Result of endpoint_on_rx.
struct RxNoRecord {
  std::int64_t node_id;
};
struct RxLearned {
  SockAddr addr;
};
struct RxUnchanged {};
struct RxRoamed {
  SockAddr old_addr;
  SockAddr new_addr;
};
using RxOutcome = std::variant<RxNoRecord, RxLearned, RxUnchanged, RxRoamed>;

// Sets the node's learned address (absent: forget it); `current` follows
// while it still sits on the previously learned address. Creates the record
// when needed. The reference is valid until the table next changes.
EndpointRec& endpoint_learn(EndpointTable& t, std::int64_t node, const std::optional<SockAddr>& addr,
                            std::uint64_t now_ms);
std::optional<SockAddr> endpoint_get(const EndpointTable& t, std::int64_t node);
// Every record, by node id ascending.
std::vector<const EndpointRec*> endpoint_snapshot(const EndpointTable& t);
// A dropped packet from `node` (or from nobody known).
void endpoint_note_drop(EndpointTable& t, std::optional<std::int64_t> node);
void endpoint_remove(EndpointTable& t, std::int64_t node);
// An authenticated packet of `len` bytes from `node` arrived from `src`.
RxOutcome endpoint_on_rx(EndpointTable& t, std::int64_t node, const SockAddr& src, std::size_t len,
                         std::uint64_t now_ms);

// The record of `node`, or nullptr.
EndpointRec* endpoint_find(EndpointTable& t, std::int64_t node);

// Counts one successful hand-over of `packets` packets and `bytes` bytes.
void endpoint_note_tx(EndpointRec& rec, std::uint64_t packets, std::uint64_t bytes, std::uint64_t now_ms);

}  // namespace qf::mesh0
