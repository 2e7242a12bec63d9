#include "platform/udp_send_many.hpp"

#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

namespace qf::platform {
namespace {

UdpSocket bound_v4() {
  auto s = *UdpSocket::create(SockAddr::Family::V4);
  EXPECT_TRUE(s.bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  EXPECT_TRUE(s.set_nonblocking(true).has_value());
  return s;
}

// Datagrams to two receivers in one run longer than one system call takes,
// with refused ones (port 0) first in a call, in the middle of a call and
// last: every other datagram arrives, each receiver's in the order sent, and
// each refused one is marked with the system's error.
TEST(UdpSendMany, EveryDatagramGoesInOrderAndRefusedOnesAreSkipped) {
  UdpSocket a = bound_v4(), b = bound_v4(), c = bound_v4();
  const SockAddr to_b = *b.local_addr(), to_c = *c.local_addr(), refused = SockAddr::v4({127, 0, 0, 1}, 0);
  const std::set<std::size_t> bad = {0, 5, 6, 64, 100, 149};
  constexpr std::size_t kCount = 150;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<OutDatagram> out;
  bytes.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    bytes.push_back(std::vector<std::uint8_t>(1 + i * 7 % 900, static_cast<std::uint8_t>(i)));
    out.push_back({bytes.back(), bad.contains(i) ? refused : (i % 3 ? to_b : to_c)});
  }
  EXPECT_EQ(udp_send_many(a.native_handle(), out), kCount - bad.size());
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].sent, !bad.contains(i));
    EXPECT_EQ(out[i].error, bad.contains(i) ? EINVAL : 0);
  }
  std::uint8_t buf[1024];
  for (std::size_t i = 0; i < kCount; ++i) {
    if (bad.contains(i)) continue;
    SCOPED_TRACE(i);
    auto r = (i % 3 ? b : c).recv_from(buf);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->len, bytes[i].size());
    EXPECT_EQ(buf[0], static_cast<std::uint8_t>(i));
  }
  for (UdpSocket* s : {&b, &c}) EXPECT_FALSE(s->recv_from(buf).has_value());  // nothing else arrived
  // The refusals left nothing pending on the sending socket.
  EXPECT_EQ(a.recv_from(buf).error().kind, SockError::Kind::WouldBlock);
}

}  // namespace
}  // namespace qf::platform
