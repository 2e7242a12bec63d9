#include "platform/socket_buffers.hpp"

#include <sys/socket.h>

#include <climits>

namespace qf::platform {

bool socket_buffers_set(int fd, std::size_t bytes) {
  int v = bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
  bool rcv = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) == 0;
  bool snd = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) == 0;
  return rcv || snd;
}

}  // namespace qf::platform
