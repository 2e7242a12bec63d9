#pragma once
// The engine's relay paths: sending through a neighbour, forwarding and
// unpacking relay packets, the retransmission layer on relay legs, and the
// path-MTU probe stage.

#include "mesh0/engine/engine_internal.hpp"
#include "mesh0/engine/relay.hpp"

namespace qf::mesh0 {

RelayView relay_view(const Engine& e);

// Where a relay-leg datagram may go besides straight out: the turn's forward
// queue (forward_queue.hpp), sent at the end of the turn.
struct LegQueue {
  bool forwarded = false;  // forwarded for another node, not our own traffic
  bool queued = false;     // set when the datagram was left in the queue
};

// Wraps a sealed inner packet for `dest` and hands it to `relay`; with
// `queue`, it may wait in the turn's forward queue.
std::expected<void, std::string> relay_send(Engine& e, std::int64_t dest, std::int64_t relay,
                                            std::span<const std::uint8_t> inner, const Turn& turn,
                                            LegQueue* queue = nullptr);

// Sends a relay packet to the neighbour that carries it next (Relay or, on a
// leg with the retransmission layer, RelayArqData). With `queue`, the
// datagram may instead wait in the turn's forward queue, and queue->queued
// says so.
std::expected<void, std::string> relay_leg_send(Engine& e, std::int64_t neighbour, std::span<const std::uint8_t> q,
                                                const Turn& turn, LegQueue* queue = nullptr);

// A relay packet opened from neighbour `m` (plain Relay or delivered in order
// by the retransmission layer).
void relay_receive(Engine& e, std::int64_t m, std::span<const std::uint8_t> q, const Turn& turn);

// Before a plain Relay packet from neighbour m is received: frames it overtook.
void arq_before_plain_relay(Engine& e, std::int64_t m, std::span<const std::uint8_t> q, const Turn& turn);

// A RelayArqData or RelayArqAck datagram in udp_buf.
void arq_frame_dispatch(Engine& e, const Header& h, std::size_t len, const SockAddr& src, const Turn& turn);

// One failed direct data send.
void direct_failover(Engine& e, std::int64_t node);

// Per-turn timers of the retransmission layer, hellos and path-MTU probes.
std::uint64_t arq_timers(Engine& e, const Turn& turn);
std::uint64_t arq_hellos(Engine& e, const Turn& turn);
void pmtu_stage(Engine& e, const Turn& turn);
void mtu_probe_ack_send(Engine& e, std::int64_t node, std::span<const std::uint8_t> payload, const Turn& turn);
void mtu_probe_ack_receive(Engine& e, std::int64_t node, std::span<const std::uint8_t> payload, const Turn& turn);

std::optional<std::uint32_t> path_overhead(const Engine& e, std::int64_t node);

// The earliest instant (engine ms) a retransmission or probe timer needs a
// turn, and the loop's wait bounded by it.
std::optional<std::uint64_t> relay_deadline_ms(const Engine& e);
std::uint32_t timer_wait_ms(const Engine& e, std::uint32_t ceiling, std::uint64_t now_ms);
// The wait: the ceiling, or less to meet the deadline, but at least 5 ms (an
// overdue deadline does not make the loop spin).
inline constexpr std::uint64_t kLoopWaitFloorMs = 5;
std::uint32_t loop_wait_ms(std::uint32_t ceiling, std::optional<std::uint64_t> deadline_ms, std::uint64_t now_ms);

// Forgets what relaying learned about a node that is going away.
void relay_forget(Engine& e, std::int64_t node);

}  // namespace qf::mesh0
