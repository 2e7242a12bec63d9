/*
 * Provides a UDP socket and a wakeable poller for QUIC on Linux. raw_sockaddr and
 * from_raw_sockaddr convert between SockAddr and the byte-buffer address form that recv_from and
 * send_to use. bind_dual_stack opens one nonblocking IPv6 socket that also accepts IPv4 peers.
 * QuicPoller waits on its eventfd and, optionally, that socket, so another thread can interrupt
 * the wait with wake().
 */
#include "platform/quic_io.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/sockaddr_posix.hpp"
#include "platform/sys_error.hpp"

namespace qf::platform {

RawSockAddr raw_sockaddr(const SockAddr& a) {
  // Ensures any kernel socket address fits the raw buffer.
  static_assert(sizeof(sockaddr_storage) <= sizeof(RawSockAddr::bytes));
  RawSockAddr raw;
  sockaddr_storage ss{};
  raw.len = to_sockaddr(a, ss);
  // Only len bytes are copied; the remainder of raw.bytes is left as it was.
  std::memcpy(raw.bytes.data(), &ss, raw.len);
  return raw;
}

std::optional<SockAddr> from_raw_sockaddr(const RawSockAddr& raw) {
  return from_sockaddr(static_cast<const sockaddr*>(raw.data()), raw.len);
}

std::expected<std::unique_ptr<QuicUdpSocket>, std::string> QuicUdpSocket::bind_dual_stack(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error_text(errno));
  // The socket object owns fd from here, so every early return below releases it.
  std::unique_ptr<QuicUdpSocket> s(new QuicUdpSocket(fd));
  int off = 0;
  // With V6ONLY off, IPv4 peers arrive as v4-mapped IPv6 addresses. Failure here is fatal to the
  // bind.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return std::unexpected(sys_error_text(errno));
  }
  // Failures to enlarge the buffers are ignored; the socket keeps working with the default sizes.
  int buf = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  // Port 0 lets the kernel choose, and getsockname then records the actual port in local_.
  sa.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(sys_error_text(errno));
  socklen_t len = sizeof(sockaddr_storage);
  if (::getsockname(fd, static_cast<sockaddr*>(s->local_.data()), &len) != 0) {
    return std::unexpected(sys_error_text(errno));
  }
  s->local_.len = len;
  return s;
}

QuicUdpSocket::~QuicUdpSocket() { ::close(fd_); }

std::optional<std::size_t> QuicUdpSocket::recv_from(std::span<std::uint8_t> buf, RawSockAddr& from) {
  for (;;) {
    socklen_t len = sizeof(sockaddr_storage);
    // The socket is nonblocking, so having no datagram (EAGAIN) returns nullopt just like a real
    // error.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, static_cast<sockaddr*>(from.data()), &len);
    if (n >= 0) {
      from.len = len;
      return static_cast<std::size_t>(n);
    }
    // ICMP errors of earlier sends surface here; they say nothing about
    // the next datagram.
    if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return std::nullopt;
  }
}

bool QuicUdpSocket::send_to(std::span<const std::uint8_t> data, const RawSockAddr& to) {
  for (;;) {
    const ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, static_cast<const sockaddr*>(to.data()), to.len);
    if (n >= 0) return true;
    // A full send buffer (EAGAIN) returns false, and the datagram is not sent.
    if (errno != EINTR) return false;
  }
}

std::expected<std::unique_ptr<QuicPoller>, std::string> QuicPoller::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error_text(errno));
  return std::unique_ptr<QuicPoller>(new QuicPoller(fd));
}

QuicPoller::~QuicPoller() { ::close(fd_); }

QuicPoller::Ready QuicPoller::wait(const QuicUdpSocket* socket, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {socket ? socket->native() : -1, POLLIN, 0}};
  // A negative timeout blocks indefinitely. Large values are capped at 2^30 ms to fit poll's int.
  const int t = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
  Ready r;
  // A timeout and a poll failure both return a Ready with nothing set.
  if (::poll(fds, socket ? 2 : 1, t) <= 0) return r;
  if (fds[0].revents & POLLIN) {
    std::uint64_t v = 0;
    // Reading the eventfd resets its counter, so several wake calls before this wait collapse into
    // one wakeup.
    while (::read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
    }
    r.woken = true;
  }
  // POLLERR also counts as readable, so recv_from runs and consumes the pending socket error.
  r.readable = socket && (fds[1].revents & (POLLIN | POLLERR)) != 0;
  return r;
}

void QuicPoller::wake() {
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace qf::platform
