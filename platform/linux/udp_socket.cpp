/*
 * Implements UdpSocket, a move-only owner of a UDP descriptor, and maps errno values to SockError
 * kinds. Batches use sendmmsg and recvmmsg with fixed stack arrays of 64 headers. send_segmented
 * hands the kernel one gathered buffer to split into equal segments (UDP GSO).
 * send_to_unfragmented switches path-MTU discovery to probe mode around a single send, then puts
 * back the value it read. Sends, receives and connect are retried when a signal interrupts them.
 */
#include "platform/udp_socket.hpp"

#include "platform/linux/sockaddr_posix.hpp"
#include "platform/sys_error.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace qf::platform {
namespace {

std::unexpected<SockError> fail(int code) { return std::unexpected(sock_error(code)); }

std::expected<void, SockError> set_int_opt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail(errno);
  return {};
}

// sendmmsg takes at most this many messages per call.
constexpr std::size_t kMaxMsgsPerCall = 1024;

// The fragmentation setting that governs a send to `to`: IPv4 destinations
// (IPv4-mapped ones on a dual-stack socket included) take the IPv4 path.
struct PmtuOption {
  int level, name, probe;
};

bool is_v4_mapped(const SockAddr& a) {
  // The 12-byte ::ffff:0:0/96 prefix marks an IPv4 address carried inside an IPv6 one, as in
  // ::ffff:192.0.2.1.
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.is_v6() && std::equal(std::begin(kPrefix), std::end(kPrefix), a.addr.begin());
}

PmtuOption pmtu_option_for(const SockAddr& to) {
  bool v4_path = to.is_v4() || is_v4_mapped(to);
  // Probe mode sets the don't-fragment bit and ignores the cached path MTU, so a datagram up to
  // the interface MTU leaves unfragmented.
  if (v4_path) return {IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE};
  return {IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE};
}

std::expected<int, SockError> get_int_opt(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return fail(errno);
  return value;
}

}  // namespace

std::string SockError::text() const { return sys_error_text(code); }

SockError sock_error(int code) {
  using K = SockError::Kind;
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // The guard avoids a duplicate case label on systems where both names have the same value.
    case EWOULDBLOCK:
#endif
      return {K::WouldBlock, code};
    case ECONNREFUSED: return {K::Refused, code};
    case ECONNRESET: return {K::Reset, code};
    case EMSGSIZE: return {K::MsgTooLong, code};
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT: return {K::Unsupported, code};
    default: return {K::Other, code};
  }
}

UdpSocket::~UdpSocket() { close(); }

// The source is left at -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<UdpSocket, SockError> UdpSocket::create(SockAddr::Family family) {
  // Any family other than V6 gets an IPv4 socket.
  int domain = family == SockAddr::Family::V6 ? AF_INET6 : AF_INET;
  // The socket starts out blocking; set_nonblocking changes that.
  int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(errno);
  return UdpSocket(fd);
}

std::expected<void, SockError> UdpSocket::set_v6only(bool on) {
  // When this is off, an IPv6 socket also carries IPv4-mapped traffic.
  return set_int_opt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0);
}

std::expected<void, SockError> UdpSocket::set_reuse_addr(bool on) {
  return set_int_opt(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

std::expected<void, SockError> UdpSocket::bind_to_interface(std::uint32_t if_index) {
  return set_int_opt(fd_, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(if_index));
}

std::expected<void, SockError> UdpSocket::bind(const SockAddr& addr) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(addr, ss);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);
  return {};
}

std::expected<void, SockError> UdpSocket::connect(const SockAddr& peer) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(peer, ss);
  int r;
  do {
    // On UDP, connect only records the default peer that send uses; there is no handshake.
    r = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(errno);
  return {};
}

std::expected<std::size_t, SockError> UdpSocket::send(Bytes datagram) {
  ssize_t n;
  do {
    n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errno);
  return static_cast<std::size_t>(n);
}

std::expected<SockAddr, SockError> UdpSocket::local_addr() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(errno);
  auto a = from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  // A bound family that is neither IPv4 nor IPv6 is reported as EAFNOSUPPORT.
  if (!a) return fail(EAFNOSUPPORT);
  return *a;
}

std::expected<void, SockError> UdpSocket::set_nonblocking(bool on) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return fail(errno);
  // This keeps every other status flag as it is and changes only O_NONBLOCK.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) return fail(errno);
  return {};
}

std::expected<std::size_t, SockError> UdpSocket::send_to(Bytes datagram, const SockAddr& to) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(to, ss);
  ssize_t n;
  do {
    n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errno);
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, SockError> UdpSocket::send_to_unfragmented(Bytes datagram, const SockAddr& to) {
  const PmtuOption opt = pmtu_option_for(to);
  // The current value is read first so it can be put back. If reading fails, the socket stays
  // unchanged.
  auto before = get_int_opt(fd_, opt.level, opt.name);
  if (!before) return std::unexpected(before.error());
  if (auto r = set_int_opt(fd_, opt.level, opt.name, opt.probe); !r) return std::unexpected(r.error());
  auto sent = send_to(datagram, to);
  (void)set_int_opt(fd_, opt.level, opt.name, *before);
  return sent;
}

std::expected<UdpSocket::Received, SockError> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ssize_t n;
  do {
    // len is reset on each retry because recvfrom overwrites it.
    len = sizeof ss;
    // MSG_TRUNC makes the call report the datagram's real length, so a
    // datagram longer than the buffer is seen rather than silently cut.
    n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errno);
  // For example, a 2000-byte datagram received into a 1500-byte buffer gives n = 2000 and a
  // MsgTooLong error, and the datagram is already consumed.
  if (static_cast<std::size_t>(n) > buf.size()) return fail(EMSGSIZE);
  auto from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return Received{static_cast<std::size_t>(n), from.value_or(SockAddr{})};
}

std::expected<std::size_t, SockError> UdpSocket::recv_batch(std::span<RecvSlot> slots) {
  constexpr std::size_t kMax = 64;
  // At most 64 slots are filled per call, and extra slots are left untouched.
  const std::size_t count = std::min(slots.size(), kMax);
  if (count == 0) return 0;
  sockaddr_storage ss[kMax];
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &ss[i];
    msgs[i].msg_hdr.msg_namelen = sizeof ss[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket.
    n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // An empty queue yields 0 received rather than an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return fail(errno);
  }
  for (int i = 0; i < n; ++i) {
    RecvSlot& s = slots[static_cast<std::size_t>(i)];
    s.too_long = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    // too_long marks a datagram that was cut to fit its buffer, and len never exceeds the buffer.
    s.len = std::min<std::size_t>(msgs[i].msg_len, s.buf.size());
    s.from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss[i]), msgs[i].msg_hdr.msg_namelen).value_or(SockAddr{});
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, SockError> UdpSocket::send_batch(std::span<const Bytes> datagrams, const SockAddr& to,
                                                            std::size_t& sent) {
  sent = 0;
  sockaddr_storage ss;
  socklen_t alen = to_sockaddr(to, ss);
  std::size_t total = 0;
  iovec iov[64];
  mmsghdr msgs[64];
  while (sent < datagrams.size()) {
    // The 64-entry arrays bound each chunk; for example, 150 datagrams go out as chunks of 64, 64
    // and 22.
    std::size_t chunk = std::min({datagrams.size() - sent, std::size(msgs), kMaxMsgsPerCall});
    for (std::size_t i = 0; i < chunk; ++i) {
      const auto& d = datagrams[sent + i];
      iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      // Every message in the batch shares the one destination address.
      msgs[i].msg_hdr.msg_name = &ss;
      msgs[i].msg_hdr.msg_namelen = alen;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::sendmmsg(fd_, msgs, static_cast<unsigned>(chunk), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // If the first datagram of a chunk fails, its error is returned and `sent` holds the count
    // that went out before it.
    if (n < 0) return fail(errno);
    // total counts bytes, while sent counts datagrams.
    for (int i = 0; i < n; ++i) total += msgs[i].msg_len;
    sent += static_cast<std::size_t>(n);
    // A short count means the next datagram failed: send it alone to learn why.
    if (static_cast<std::size_t>(n) < chunk) {
      auto one = send_to(datagrams[sent], to);
      if (!one) return std::unexpected(one.error());
      total += *one;
      ++sent;
    }
  }
  return total;
}

std::expected<std::size_t, SockError> UdpSocket::send_segmented(std::span<const Bytes> datagrams,
                                                                std::uint16_t seg_size, const SockAddr& to) {
  // More than 64 buffers are rejected before anything is sent.
  if (datagrams.size() > 64) return fail(EINVAL);
  sockaddr_storage ss;
  socklen_t alen = to_sockaddr(to, ss);
  iovec iov[64];
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    iov[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  }
  // There is room for exactly one control message carrying a 16-bit segment size.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = alen;
  msg.msg_iov = iov;
  // The kernel cuts the gathered bytes every seg_size bytes. For example, buffers of 1200, 1200
  // and 500 bytes with seg_size 1200 go out as three datagrams.
  msg.msg_iovlen = datagrams.size();
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::memcpy(CMSG_DATA(cm), &seg_size, sizeof seg_size);
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // EIO: the route's device cannot checksum segmented datagrams.
    if (errno == EIO) return std::unexpected(SockError{SockError::Kind::Unsupported, errno});
    return fail(errno);
  }
  // The count is the total of payload bytes across all segments.
  return static_cast<std::size_t>(n);
}

}  // namespace qf::platform
