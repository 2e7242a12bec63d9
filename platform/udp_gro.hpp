#pragma once
// UDP receive coalescing: with it switched on, datagrams of one flow that
// arrive together (the segments of one segmented send) are handed over by one
// receive call as one buffer of equal-size segments (the last may be shorter).
// Also the probe for the send side (segmentation offload).

#include "platform/sockaddr.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace qf::platform {

// Switches coalescing on; false when the system does not offer it.
bool udp_gro_enable(int native_handle);
// True when coalescing is on for the socket.
bool udp_gro_enabled(int native_handle);
// True when the system segments sends on this socket (the per-send segment
// size is then taken); nothing about the socket is changed.
bool udp_gso_supported(int native_handle);

struct CoalescedRecv {
  std::size_t len = 0;  // bytes in the buffer
  SockAddr from;
  std::uint16_t seg_size = 0;  // 0: one plain datagram
};

// One receive into `buf`: nothing when no datagram waits (or an ICMP refusal
// was reported); the system error code on failure (EMSGSIZE when the data did
// not fit the buffer).
std::expected<std::optional<CoalescedRecv>, int> udp_recv_coalesced(int native_handle, std::span<std::uint8_t> buf);

}  // namespace qf::platform
