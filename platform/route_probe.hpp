#pragma once
// Whether this host has a route to an address: a UDP socket bound to the
// unspecified address of the destination's family is connected to it (no
// datagram is sent) and closed at once.

#include "platform/sockaddr.hpp"

namespace qf::platform {

bool udp_route_exists(const SockAddr& dest);

}  // namespace qf::platform
