/*
 * Controls UDP generic receive offload on a socket and receives one datagram buffer that may hold
 * several coalesced datagrams. When GRO is on, the kernel reports the segment size in a control
 * message. The fallback constants let this build against headers that lack the options.
 */
#include "platform/udp_gro.hpp"

#include "platform/linux/sockaddr_posix.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace qf::platform {

bool udp_gro_enable(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool udp_gro_enabled(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, &len) == 0 && on != 0;
}

bool udp_gso_supported(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  // Only success matters here: a kernel without UDP_SEGMENT rejects the query.
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

std::expected<std::optional<CoalescedRecv>, int> udp_recv_coalesced(int fd, std::span<std::uint8_t> buf) {
  sockaddr_storage ss{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // An empty queue, or a refused-port error left by an earlier send, yields an empty result
    // rather than an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return std::optional<CoalescedRecv>{};
    return std::unexpected(errno);
  }
  // MSG_TRUNC means the buffer was too small and part of the data was dropped.
  if (msg.msg_flags & MSG_TRUNC) return std::unexpected(EMSGSIZE);
  CoalescedRecv r;
  r.len = static_cast<std::size_t>(n);
  // An unknown source family leaves a default SockAddr.
  r.from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen).value_or(SockAddr{});
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      // seg_size is set only when a GRO control message is present.
      r.seg_size = static_cast<std::uint16_t>(seg);
    }
  }
  return r;
}

}  // namespace qf::platform
