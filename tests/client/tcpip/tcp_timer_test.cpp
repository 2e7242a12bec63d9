// Retransmission, back-off and giving up, the persist timer, recovery from a
// lost segment, and the poll delay, on the injected clock.

#include "tests/client/tcpip/stack_fixture.hpp"

namespace qf::tcpip::test {
namespace {

using namespace std::chrono_literals;

class Timers : public StackFixture {
 protected:
  void SetUp() override {
    h = listener();
    iss = establish(h);
  }
  std::size_t data_bytes(const std::vector<Segment>& out) {
    std::size_t n = 0;
    for (auto& s : out) n += s.payload.size();
    return n;
  }
  SocketHandle h;
  std::uint32_t iss = 0;
};

TEST_F(Timers, PollDelay) {
  SocketSet empty;
  EXPECT_EQ(iface.poll_delay(now, empty), std::nullopt);
  SocketSet only_listener;
  TcpSocket l(std::vector<std::uint8_t>(10), std::vector<std::uint8_t>(10));
  l.listen({kServAddr, 1});
  only_listener.add(std::move(l));
  EXPECT_EQ(iface.poll_delay(now, only_listener), std::nullopt);

  EXPECT_EQ(iface.poll_delay(now, sockets), std::nullopt);  // established, idle
  std::vector<std::uint8_t> data(100, 1);
  sock(h).send_slice(data);
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration{0});  // data to send
  poll();
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration(1s));  // the initial RTO
  advance(300ms);
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration(700ms));
  inject(from_peer(kAck, 1001, iss + 101));
  poll();
  EXPECT_EQ(iface.poll_delay(now, sockets), std::nullopt);
}

TEST_F(Timers, RetransmissionBacksOffThenGivesUpWithAReset) {
  std::vector<std::uint8_t> data(100, 1);
  sock(h).send_slice(data);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  Duration wait = 1s;
  for (int i = 0; i < TcpTiming::kMaxRetries; ++i) {
    advance(wait - 1ms);
    EXPECT_TRUE(poll().empty()) << "retry " << i;
    advance(1ms);
    out = poll();
    ASSERT_EQ(out.size(), 1u) << "retry " << i;
    EXPECT_EQ(out[0].seq, iss + 1);
    EXPECT_EQ(out[0].payload.size(), 100u);
    wait = std::min<Duration>(wait * 2, TcpTiming::kRtoMax);
  }
  advance(wait);
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst | kAck);
  EXPECT_EQ(sock(h).state(), TcpState::kClosed);
}

TEST_F(Timers, AnAckResetsTheBackOffCount) {
  std::vector<std::uint8_t> data(200, 1);
  sock(h).send_slice(std::span(data).first(100));
  poll();
  advance(1s);
  poll();  // first retransmission, RTO now 2 s
  inject(from_peer(kAck, 1001, iss + 101));
  sock(h).send_slice(std::span(data).first(100));
  poll();
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration(2s));  // RTO kept (no sample after a retransmission)
  for (int i = 0; i < TcpTiming::kMaxRetries; ++i) {
    advance(TcpTiming::kRtoMax);
    poll();
  }
  EXPECT_EQ(sock(h).state(), TcpState::kEstablished);
}

TEST_F(Timers, SynAckRetriesThenGivesUp) {
  auto s = listener(kServAddr, 4444);
  auto syn = from_peer(kSyn, 5);
  syn.dport = 4444;
  inject(syn);
  ASSERT_EQ(poll().size(), 1u);
  Duration wait = 1s;
  for (int i = 0; i < TcpTiming::kMaxSynAckRetries; ++i) {
    advance(wait);
    auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kSyn | kAck);
    wait *= 2;
  }
  advance(wait);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst | kAck);
  EXPECT_EQ(sock(s).state(), TcpState::kClosed);
}

TEST_F(Timers, RttSamplesSetTheTimeoutAndTheTailProbe) {
  std::vector<std::uint8_t> data(100, 1);
  sock(h).send_slice(data);
  poll();
  advance(40ms);
  inject(from_peer(kAck, 1001, iss + 101));
  poll();
  sock(h).send_slice(data);
  poll();
  // srtt 40 ms, rttvar 20 ms: 40 + 80 = 120 ms, raised to the 200 ms floor.
  // Before that, at 2 srtt plus 40 ms for a lone segment, the tail probe
  // sends the segment again.
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration(120ms));
  advance(120ms);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, iss + 101);
  EXPECT_EQ(out[0].payload.size(), 100u);
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration(TcpTiming::kRtoMin - 120ms));
  advance(TcpTiming::kRtoMin - 120ms);
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, iss + 101);
}

TEST_F(Timers, PersistProbesAClosedWindow) {
  inject(from_peer(kAck, 1001, iss + 1, 0));
  poll();
  std::vector<std::uint8_t> data(100, 1);
  sock(h).send_slice(data);
  EXPECT_TRUE(poll().empty());  // nothing may go out
  Duration wait = 1s;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(iface.poll_delay(now, sockets), wait);
    advance(wait);
    auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kAck);
    EXPECT_EQ(out[0].seq, iss);  // below SND.UNA: the peer answers with its window
    EXPECT_TRUE(out[0].payload.empty());
    inject(from_peer(kAck, 1001, iss + 1, 0));  // still closed; the connection lives on
    poll();
    wait *= 2;
  }
  inject(from_peer(kAck, 1001, iss + 1, 1000));
  auto out = poll();
  EXPECT_EQ(data_bytes(out), 100u);
}

TEST_F(Timers, ThreeDuplicateAcksRetransmitAtOnce) {
  std::vector<std::uint8_t> data(1360 * 3, 1);
  sock(h).send_slice(data);
  auto out = poll();
  ASSERT_EQ(out.size(), 3u);  // initial window: 3 segments of 1360
  for (int i = 0; i < 3; ++i) inject(from_peer(kAck, 1001, iss + 1));
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, iss + 1);
  EXPECT_EQ(out[0].payload.size(), 1360u);
  inject(from_peer(kAck, 1001, iss + 1 + 1360 * 3));
  poll();
  EXPECT_EQ(iface.poll_delay(now, sockets), std::nullopt);
}

TEST_F(Timers, CongestionWindowLimitsTheFirstFlightAndGrows) {
  std::vector<std::uint8_t> data(60000, 1);
  EXPECT_EQ(sock(h).send_slice(data), 60000u);
  auto out = poll();
  EXPECT_EQ(data_bytes(out), 3u * 1360);
  std::uint32_t acked = iss + 1 + 3 * 1360;
  inject(from_peer(kAck, 1001, acked));
  out = poll();
  EXPECT_EQ(data_bytes(out), 4u * 1360);  // slow start: one more MSS per ACK that acks new data
}

TEST_F(Timers, SendBufferIsTheCallersBound) {
  std::vector<std::uint8_t> data(70000, 1);
  EXPECT_EQ(sock(h).send_slice(data), 65536u);
  EXPECT_FALSE(sock(h).can_send());
  EXPECT_EQ(sock(h).send_slice(data), 0u);
}

}  // namespace
}  // namespace qf::tcpip::test

namespace qf::tcpip::test {
namespace {

class Sack : public StackFixture {};

TEST_F(Sack, BlocksAreReportedAndReadFromDataSegments) {
  auto h = listener();
  auto syn = from_peer(kSyn, 1000);
  syn.mss = 1460;
  syn.sack_permitted = true;
  inject(syn);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].sack_permitted);
  std::uint32_t iss = out[0].seq;
  inject(from_peer(kAck, 1001, iss + 1));
  poll();
  ASSERT_EQ(sock(h).state(), TcpState::kEstablished);

  // A block ahead: the duplicate ACK names it.
  std::vector<std::uint8_t> data(100, 1);
  inject(from_peer(kAck, 1101, iss + 1), data);
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, 1001u);
  EXPECT_EQ(out[0].sack_high, std::optional<std::uint32_t>(1201));

  // Our data: three of the peer's data segments that SACK more each count as
  // duplicates and bring the first segment again, data bytes reduced by the
  // option room.
  std::vector<std::uint8_t> mine(1360 * 3, 2);
  sock(h).send_slice(mine);
  out = poll();
  ASSERT_EQ(out.size(), 4u);  // 1348 data bytes each beside the 12-byte SACK option
  EXPECT_EQ(out[0].payload.size(), 1348u);
  for (const auto& p : sent) EXPECT_LE(p.size(), 1400u);  // SACK blocks leave the packet within the MTU
  for (std::uint32_t i = 1; i <= 3; ++i) {
    SegmentOut s = from_peer(kAck, 1001 + 200 * i, iss + 1);
    s.sack_count = 1;
    s.sack[0][0] = iss + 1 + 1000;
    s.sack[0][1] = iss + 1 + 1000 + 300 * i;
    inject(s, data);
  }
  out = poll();
  bool resent = false;
  for (auto& s : out) resent |= s.seq == iss + 1 && !s.payload.empty();
  EXPECT_TRUE(resent);
  for (const auto& p : sent) EXPECT_LE(p.size(), 1400u);
}

}  // namespace
}  // namespace qf::tcpip::test
