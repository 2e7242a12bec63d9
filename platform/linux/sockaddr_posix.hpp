#pragma once
// Conversions between SockAddr and the system's socket addresses (Linux only;
// portable code never includes this header).

#include "platform/sockaddr.hpp"

#include <sys/socket.h>

#include <optional>

namespace qf::platform {

// Fills `out` and returns the length to pass to the system.
socklen_t to_sockaddr(const SockAddr& a, sockaddr_storage& out);

// Reads an AF_INET or AF_INET6 address; nothing for any other family or a
// length too short for it.
std::optional<SockAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

}  // namespace qf::platform
