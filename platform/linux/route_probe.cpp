/*
 * Tests whether a route to dest exists by binding a UDP socket to the wildcard address and
 * connecting it. A UDP connect sends nothing, but it fails when no route applies.
 */
#include "platform/route_probe.hpp"

#include "platform/linux/sockaddr_posix.hpp"

#include <netinet/in.h>
#include <unistd.h>

namespace qf::platform {

bool udp_route_exists(const SockAddr& dest) {
  int fd = ::socket(dest.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SockAddr any = dest.is_v4() ? SockAddr::v4({0, 0, 0, 0}, 0) : SockAddr::v6({}, 0);
  sockaddr_storage a{}, d{};
  socklen_t alen = to_sockaddr(any, a), dlen = to_sockaddr(dest, d);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), alen) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&d), dlen) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qf::platform
