/*
 * Tests the UDP socket on loopback: single sends and receives with the source address, oversized
 * datagrams, batched receive into fixed slots, and batched and segmented sends. Each test gets two
 * sockets on kernel-picked ports. Only the receiver b is non-blocking, so an empty queue shows as
 * WouldBlock instead of stalling the test.
 */
#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qf::platform {
namespace {

struct Pair {
  UdpSocket a, b;
  SockAddr a_addr, b_addr;
};

Pair loopback_pair() {
  Pair p;
  p.a = *UdpSocket::create(SockAddr::Family::V4);
  p.b = *UdpSocket::create(SockAddr::Family::V4);
  EXPECT_TRUE(p.a.bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  EXPECT_TRUE(p.b.bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  EXPECT_TRUE(p.b.set_nonblocking(true).has_value());
  // The ports were chosen by the kernel at bind time, so the real addresses are read back for
  // sending to and for comparing sources.
  p.a_addr = *p.a.local_addr();
  p.b_addr = *p.b.local_addr();
  return p;
}

TEST(UdpSocket, SendAndReceiveWithSource) {
  auto p = loopback_pair();
  std::vector<std::uint8_t> msg{1, 2, 3};
  ASSERT_EQ(p.a.send_to(msg, p.b_addr).value_or(0), 3u);
  std::uint8_t buf[16];
  auto r = p.b.recv_from(buf);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->len, 3u);
  EXPECT_EQ(r->from, p.a_addr);
  auto none = p.b.recv_from(buf);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, SockError::Kind::WouldBlock);
}

// A 100-byte datagram read into a 50-byte buffer fails with MsgTooLong rather than returning 50
// cut bytes.
TEST(UdpSocket, LongerDatagramThanBufferIsReportedNotCut) {
  auto p = loopback_pair();
  std::vector<std::uint8_t> msg(100, 9);
  ASSERT_TRUE(p.a.send_to(msg, p.b_addr).has_value());
  ASSERT_TRUE(p.a.send_to({msg.data(), 10}, p.b_addr).has_value());
  std::uint8_t buf[50];
  auto r = p.b.recv_from(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SockError::Kind::MsgTooLong);
  auto next = p.b.recv_from(buf);  // the long one was consumed
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->len, 10u);
}

// One batched receive takes what waits, up to its slot count, in order,
// each with its length and source; a datagram longer than its slot is
// consumed and marked; then nothing waits.
TEST(UdpSocket, BatchedReceiveTakesWaitingDatagramsInOrder) {
  auto p = loopback_pair();
  const std::size_t sizes[] = {3, 40, 17, 1};
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    ASSERT_TRUE(p.a.send_to(std::vector<std::uint8_t>(sizes[i], std::uint8_t(i)), p.b_addr).has_value());
  std::uint8_t bytes[3][32];
  UdpSocket::RecvSlot slots[3];
  for (int i = 0; i < 3; ++i) slots[i].buf = bytes[i];
  auto r = p.b.recv_batch(slots);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(*r, 3u);
  // The 40-byte datagram lands in a 32-byte slot: its length shows as 32 and too_long is set.
  const std::size_t want_len[] = {3, 32, 17};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].len, want_len[i]);
    EXPECT_EQ(slots[i].too_long, i == 1);
    EXPECT_EQ(slots[i].from, p.a_addr);
    EXPECT_EQ(slots[i].buf[0], i);
  }
  ASSERT_EQ(p.b.recv_batch(slots).value_or(0), 1u);  // the fourth, left for the next call
  EXPECT_EQ(slots[0].len, 1u);
  EXPECT_EQ(slots[0].buf[0], 3);
  EXPECT_EQ(p.b.recv_batch(slots).value_or(99), 0u);
}

TEST(UdpSocket, BatchAndSegmentedSendsArriveInOrder) {
  auto p = loopback_pair();
  std::vector<std::vector<std::uint8_t>> data;
  for (int i = 0; i < 5; ++i) data.emplace_back(i == 4 ? 300 : 500, static_cast<std::uint8_t>(i));
  std::vector<UdpSocket::Bytes> spans(data.begin(), data.end());
  std::size_t sent = 0;
  // send_batch returns the byte total, 4 × 500 + 300 = 2300, and sets sent to the datagram count.
  auto r = p.a.send_batch(spans, p.b_addr, sent);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(*r, 2300u);
  auto g = p.a.send_segmented(spans, 500, p.b_addr);
  // Segmented sending may be unavailable. When it works, the same 2300 bytes cut at 500 arrive as
  // five more datagrams, the last 300 long. So ten arrive in all, and i % 5 maps each back to its
  // span.
  ASSERT_TRUE(g.has_value() || g.error().kind == SockError::Kind::Unsupported);
  int expected = g.has_value() ? 10 : 5;
  std::uint8_t buf[2000];
  for (int i = 0; i < expected; ++i) {
    auto rx = p.b.recv_from(buf);
    ASSERT_TRUE(rx.has_value()) << i;
    EXPECT_EQ(rx->len, i % 5 == 4 ? 300u : 500u);
    EXPECT_EQ(buf[0], i % 5);
  }
}

TEST(UdpSocket, TooLongDatagramIsMsgTooLong) {
  auto p = loopback_pair();
  // 70000 bytes is more than one UDP datagram can carry, so the send fails instead of being split.
  std::vector<std::uint8_t> big(70000, 0);
  auto r = p.a.send_to(big, p.b_addr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SockError::Kind::MsgTooLong);
}

}  // namespace
}  // namespace qf::platform
