#pragma once
// Relay legs in batches: the relay datagrams of a turn (those a relay node
// forwards, and this node's own traffic wrapped for a relay) are sealed for
// their next hop into one buffer and sent together at the end of the turn
// (or when the queue is full), one system call for up to 64 datagrams to any
// number of neighbours instead of one call each. Consecutive datagrams of one
// size to one neighbour (a relayed TCP stream's segments) leave as one
// segmented send where the socket segments sends, so that they cross the
// kernel as one buffer. Datagrams leave in the order they were queued.

#include "mesh0/device/endpoint.hpp"
#include "mesh0/wire/wire.hpp"
#include "platform/udp_send_many.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace qf::mesh0 {

struct Engine;
struct Turn;

struct ForwardQueue {
  // At most this many datagrams wait; the one that fills the queue sends it
  // (the receive stage takes no more than this per turn anyway).
  static constexpr std::size_t kLimit = 64;
  struct Entry {
    std::size_t offset = 0;  // in the arena
    std::size_t len = 0;
    std::int64_t node = 0;   // the neighbour that carries it next
    bool forwarded = false;  // forwarded for another node (relay_tx), not our own
  };
  std::vector<std::uint8_t> arena;
  std::vector<Entry> entries;
  std::vector<std::uint8_t> frame;  // the relay frame being forwarded, its hop count lowered
  std::vector<platform::OutDatagram> out;
  // Beside `out`: the endpoint each datagram goes to, and its entry.
  std::vector<EndpointRec*> recs;
  std::vector<const Entry*> sent_entries;
  // The datagrams of one segmented send.
  std::vector<std::span<const std::uint8_t>> run;
  // Runs whose datagrams are this long or longer go datagram by datagram:
  // the kernel refused a segmented send of that size (0: refused them all).
  std::size_t segmented_refused_at = std::numeric_limits<std::size_t>::max();
  ForwardQueue();
};

// The end of the run of datagrams from `i` that may leave as one segmented
// send: one destination, each as long as the first but a shorter last one,
// at most 64 datagrams and 65535 bytes in all. A run of one is no run.
std::size_t forward_run_end(std::span<const platform::OutDatagram> out, std::size_t i);

// True when forwarded datagrams may wait in the queue: they go as plain UDP
// to their endpoints (no camouflage shell to add, no QUIC leg to try first).
bool forward_queue_takes(const Engine& e);

// Seals `payload` as `type` with the node's current session into the queue;
// sends the queue when this fills it. Error: a ready text (nothing queued).
std::expected<void, std::string> forward_queue_push(Engine& e, std::int64_t node, PacketType type,
                                                    std::span<const std::uint8_t> payload, bool forwarded,
                                                    const Turn& turn);

// Sends what waits. A forwarded datagram that goes out counts in relay_tx;
// one without an endpoint or refused by the system is dropped (a forwarded
// one counted in relay_dropped) while the others still go.
void forward_queue_flush(Engine& e, const Turn& turn);

}  // namespace qf::mesh0
