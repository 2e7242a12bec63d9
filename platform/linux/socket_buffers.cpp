/*
 * Reads a socket's kernel receive and send buffer sizes in bytes. If either query fails, there is
 * no result.
 */
#include "platform/socket_buffers.hpp"

#include <sys/socket.h>

namespace qf::platform {

std::optional<SocketBuffers> socket_buffers_get(int fd) {
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) return std::nullopt;
  len = sizeof snd;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) return std::nullopt;
  return SocketBuffers{static_cast<std::size_t>(rcv), static_cast<std::size_t>(snd)};
}

}  // namespace qf::platform
