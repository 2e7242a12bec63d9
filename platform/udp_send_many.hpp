#pragma once
// Datagrams to several destinations in as few system calls as the kernel
// allows: each carries its own address, and one call sends up to 64 of them
// (sendmmsg). For a node that forwards the datagrams of a turn to more than
// one neighbour at once.

#include "platform/sockaddr.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qf::platform {

struct OutDatagram {
  std::span<const std::uint8_t> bytes;
  SockAddr to;
  // Filled by the send: true once the system took the datagram, else the
  // system error code that refused it.
  bool sent = false;
  int error = 0;
};

// Sends every datagram in order. One the system refuses is marked with its
// error and skipped; the ones after it still go. A socket that has no room
// right now (a full send buffer) refuses the rest of the run alike. Returns
// how many went out.
std::size_t udp_send_many(int native_handle, std::span<OutDatagram> datagrams);

}  // namespace qf::platform
