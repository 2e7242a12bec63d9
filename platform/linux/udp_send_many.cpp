#include "platform/udp_send_many.hpp"

#include "platform/linux/sockaddr_posix.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qf::platform {
namespace {

constexpr std::size_t kPerCall = 64;

// One sendmmsg over datagrams [0, n): how many the system took, or -1 with
// errno when it refused the first.
int send_chunk(int fd, std::span<OutDatagram> d, sockaddr_storage* ss, iovec* iov, mmsghdr* msgs) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    const socklen_t alen = to_sockaddr(d[i].to, ss[i]);
    iov[i] = {const_cast<std::uint8_t*>(d[i].bytes.data()), d[i].bytes.size()};
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &ss[i];
    msgs[i].msg_hdr.msg_namelen = alen;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::sendmmsg(fd, msgs, static_cast<unsigned>(d.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::size_t udp_send_many(int fd, std::span<OutDatagram> datagrams) {
  for (auto& d : datagrams) {
    d.sent = false;
    d.error = 0;
  }
  sockaddr_storage ss[kPerCall];
  iovec iov[kPerCall];
  mmsghdr msgs[kPerCall];
  std::size_t at = 0, sent = 0;
  while (at < datagrams.size()) {
    auto chunk = datagrams.subspan(at, std::min(kPerCall, datagrams.size() - at));
    const int n = send_chunk(fd, chunk, ss, iov, msgs);
    // The system stops at the first datagram it refuses: refused first, the
    // call fails with its error; after others, the call reports only those
    // (the error is lost), and that datagram is sent alone to learn it. A
    // refused datagram is skipped and the send goes on after it.
    const std::size_t took = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::size_t i = 0; i < took; ++i) chunk[i].sent = true;
    sent += took;
    at += took;
    if (took == chunk.size()) continue;
    if (n > 0 && send_chunk(fd, datagrams.subspan(at, 1), ss, iov, msgs) == 1) {
      datagrams[at].sent = true;
      ++sent;
    } else {
      datagrams[at].error = n == 0 ? EIO : errno;  // 0: a call that took nothing and said nothing
    }
    ++at;
  }
  return sent;
}

}  // namespace qf::platform
