// Connection states, sequence checks and reassembly against a peer the test
// plays by hand.

#include "tests/client/tcpip/stack_fixture.hpp"

#include <numeric>

namespace qf::tcpip::test {
namespace {

using namespace std::chrono_literals;

// Each test starts on an established connection made by establish on the fixture's listener, with
// peer ISN 1000; other tests open further listeners on other ports.
class TcpState_ : public StackFixture {
 protected:
  // Established connection; the peer's next sequence number is 1001.
  void SetUp() override {
    h = listener();
    iss = establish(h);
    // The peer's ISN 1000 plus one for its SYN.
    peer_seq = 1001;
  }
  std::vector<Segment> peer_sends(std::uint8_t flags, std::span<const std::uint8_t> data = {}) {
    // The peer always acknowledges iss + 1 + acked_extra; tests set acked_extra to 1 once our FIN
    // is out, so the peer then acknowledges it.
    inject(from_peer(flags, peer_seq, iss + 1 + acked_extra), data);
    // Advances by the data length plus one for a FIN, so the next call continues where this one
    // ended.
    peer_seq += static_cast<std::uint32_t>(data.size()) + ((flags & kFin) ? 1 : 0);
    return poll();
  }
  SocketHandle h;
  std::uint32_t iss = 0, peer_seq = 0, acked_extra = 0;
};

// An empty write or read is no operation (an empty span may carry no
// buffer at all: nothing may be copied from it).
TEST_F(TcpState_, EmptyWriteAndReadChangeNothing) {
  // An empty vector, whose data() may be null, for both the write and the read.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(sock(h).send_slice(none), 0u);
  EXPECT_EQ(sock(h).recv(none), 0u);
  EXPECT_EQ(sock(h).send_queue(), 0u);
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(sock(h).invariant_broken(), std::nullopt);
  const std::uint8_t one = 7;
  // One byte afterwards shows the empty calls left the socket able to send.
  EXPECT_EQ(sock(h).send_slice({&one, 1}), 1u);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 1u);
  EXPECT_EQ(sock(h).invariant_broken(), std::nullopt);
}

TEST_F(TcpState_, HandshakeFields) {
  // A second listener on port 9000 keeps the fixture's established socket out of the handshake
  // checked here.
  auto s = listener(kServAddr, 9000);
  auto syn = from_peer(kSyn, 77);
  syn.dport = 9000;
  syn.window = 3000;
  inject(syn);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kSyn | kAck);
  // Acknowledges the peer's ISN 77 plus one for its SYN.
  EXPECT_EQ(out[0].ack, 78u);
  EXPECT_EQ(out[0].window, 65535);  // 64 KiB free, no scaling
  // Our advertised MSS comes from MemDevice's MTU of 1400 minus 40.
  EXPECT_EQ(out[0].mss, std::optional<std::uint16_t>(1360));
  EXPECT_EQ(sock(s).state(), TcpState::kSynReceived);
  EXPECT_EQ(sock(s).local(), (Endpoint{kServAddr, 9000}));
  EXPECT_EQ(sock(s).remote(), (Endpoint{kPeerAddr, kPeerPort}));
}

TEST_F(TcpState_, IsnDependsOnKeyTupleAndClock) {
  // Each call builds its own interface, socket set and device, so only the key byte, source port
  // and clock offset differ between results.
  auto isn_for = [&](std::uint8_t key_byte, std::uint16_t port, Duration later) {
    InterfaceConfig c = config();
    c.isn_key.fill(key_byte);
    Interface i(c);
    i.set_any_ip(true);
    (void)i.add_default_route(kOurAddr);
    SocketSet set;
    TcpSocket s(std::vector<std::uint8_t>(100), std::vector<std::uint8_t>(100));
    s.listen({kServAddr, kServPort});
    set.add(std::move(s));
    auto syn = from_peer(kSyn, 1);
    syn.sport = port;
    MemDevice d;
    d.in.push_back(make_packet(syn));
    i.poll(now + later, d, set);
    return parse_packet(d.out.at(0)).seg.seq;
  };
  std::uint32_t base = isn_for(7, 1000, 0us);
  EXPECT_EQ(isn_for(7, 1000, 0us), base);
  // Four microseconds later the ISN is one higher: the clock part advances by one every 4 µs.
  EXPECT_EQ(isn_for(7, 1000, 4us), base + 1);
  EXPECT_NE(isn_for(8, 1000, 0us), base);
  EXPECT_NE(isn_for(7, 1001, 0us), base);
}

TEST_F(TcpState_, PassiveClose) {
  // The ACK of the FIN is peer_seq, which peer_sends already advanced by one for the FIN.
  auto out = peer_sends(kFin | kAck);
  EXPECT_EQ(sock(h).state(), TcpState::kCloseWait);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, peer_seq);
  // Closing in CloseWait moves to LastAck at once; the FIN goes out at the next poll with seq iss
  // + 1, as no data was sent.
  sock(h).close();
  EXPECT_EQ(sock(h).state(), TcpState::kLastAck);
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kFin | kAck);
  EXPECT_EQ(out[0].seq, iss + 1);
  acked_extra = 1;
  peer_sends(kAck);
  EXPECT_EQ(sock(h).state(), TcpState::kClosed);
}

TEST_F(TcpState_, ActiveCloseThroughTimeWait) {
  sock(h).close();
  // close from Established moves to FinWait1 before anything is sent.
  EXPECT_EQ(sock(h).state(), TcpState::kFinWait1);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kFin | kAck);
  acked_extra = 1;
  peer_sends(kAck);
  EXPECT_EQ(sock(h).state(), TcpState::kFinWait2);
  out = peer_sends(kFin | kAck);
  EXPECT_EQ(sock(h).state(), TcpState::kTimeWait);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, peer_seq);
  // A repeated FIN is acknowledged again.
  inject(from_peer(kFin | kAck, peer_seq - 1, iss + 2));
  EXPECT_EQ(poll().size(), 1u);
  // now has not moved, so the whole TimeWait duration remains until the next timer.
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration(TcpTiming::kTimeWait));
  // One ms short the socket is still in TimeWait; at exactly kTimeWait it closes.
  advance(TcpTiming::kTimeWait - 1ms);
  poll();
  EXPECT_EQ(sock(h).state(), TcpState::kTimeWait);
  advance(1ms);
  poll();
  EXPECT_EQ(sock(h).state(), TcpState::kClosed);
}

TEST_F(TcpState_, SimultaneousClose) {
  sock(h).close();
  poll();                              // our FIN
  // acked_extra is still 0 here, so the peer's FIN acknowledges only iss + 1.
  auto out = peer_sends(kFin | kAck);  // theirs, not acknowledging ours
  EXPECT_EQ(sock(h).state(), TcpState::kClosing);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, peer_seq);
  acked_extra = 1;
  // The ACK of our FIN moves Closing to TimeWait.
  peer_sends(kAck);
  EXPECT_EQ(sock(h).state(), TcpState::kTimeWait);
}

TEST_F(TcpState_, FinThatAcknowledgesOursGoesStraightToTimeWait) {
  sock(h).close();
  poll();
  acked_extra = 1;
  // A FIN that also acks iss + 2 skips FinWait2 and Closing.
  peer_sends(kFin | kAck);
  EXPECT_EQ(sock(h).state(), TcpState::kTimeWait);
}

TEST_F(TcpState_, HalfCloseKeepsTheOtherDirection) {
  peer_sends(kFin | kAck);
  ASSERT_EQ(sock(h).state(), TcpState::kCloseWait);
  std::vector<std::uint8_t> data(3000, 5);
  // 3000 bytes exceed the 1360-byte MSS toward the peer and go out in several segments; only the
  // byte total is checked.
  EXPECT_EQ(sock(h).send_slice(data), 3000u);
  auto out = poll();
  std::size_t bytes = 0;
  for (auto& s : out) bytes += s.payload.size();
  EXPECT_EQ(bytes, 3000u);
}

TEST_F(TcpState_, DataAfterOurFinStillArrives) {
  sock(h).close();
  poll();
  acked_extra = 1;
  peer_sends(kAck);
  ASSERT_EQ(sock(h).state(), TcpState::kFinWait2);
  std::vector<std::uint8_t> data(500, 9);
  // After our FIN is acknowledged, FinWait2 still takes the peer's data.
  peer_sends(kAck | kPsh, data);
  EXPECT_EQ(sock(h).recv_queue(), 500u);
}

struct SeqCase {
  const char* name;
  std::uint8_t flags;
  std::int64_t seq_offset;  // from the peer's next sequence number
  TcpState want;
  bool want_ack;  // a challenge or duplicate ACK goes out
};

TEST_F(TcpState_, ResetAndSynAreActedOnOnlyWhereTheirSequenceAllows) {
  // A RST is acted on only at exactly RCV.NXT (1001); inside the 65535-byte window it draws a
  // challenge ACK; at the window end, before it or far off it is dropped silently. A SYN anywhere
  // draws a challenge ACK and changes no state.
  const SeqCase cases[] = {
      {"RST exact", kRst, 0, TcpState::kClosed, false},
      {"RST|ACK exact", kRst | kAck, 0, TcpState::kClosed, false},
      {"RST in window", kRst, 100, TcpState::kEstablished, true},
      {"RST at window end", kRst, 65535, TcpState::kEstablished, false},
      {"RST before RCV.NXT", kRst, -1, TcpState::kEstablished, false},
      {"RST far away", kRst, 1 << 30, TcpState::kEstablished, false},
      {"SYN exact", kSyn, 0, TcpState::kEstablished, true},
      {"SYN in window", kSyn, 500, TcpState::kEstablished, true},
      {"SYN old", kSyn, -1000, TcpState::kEstablished, true},
      {"SYN|ACK in window", kSyn | kAck, 10, TcpState::kEstablished, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection on port 7000 per case, made by hand and removed at the end, leaving the
    // fixture's socket untouched.
    auto s = listener(kServAddr, 7000);
    auto syn = from_peer(kSyn, 1000);
    syn.dport = 7000;
    inject(syn);
    std::uint32_t our = poll().at(0).seq;
    auto ack = from_peer(kAck, 1001, our + 1);
    ack.dport = 7000;
    inject(ack);
    poll();
    ASSERT_EQ(sock(s).state(), TcpState::kEstablished);
    // A negative offset wraps modulo 2^32 in the cast: -1 gives 1000.
    auto probe = from_peer(c.flags, static_cast<std::uint32_t>(1001 + c.seq_offset), our + 1);
    probe.dport = 7000;
    inject(probe);
    auto out = poll();
    EXPECT_EQ(sock(s).state(), c.want);
    ASSERT_EQ(out.size(), c.want_ack ? 1u : 0u);
    if (c.want_ack) {
      EXPECT_EQ(out[0].flags, kAck);
      // The challenge ACK carries our current sequence and an unchanged RCV.NXT of 1001.
      EXPECT_EQ(out[0].seq, our + 1);
      EXPECT_EQ(out[0].ack, 1001u);
    }
    sockets.remove(s);
  }
}

TEST_F(TcpState_, SynReceivedResetGoesBackToListen) {
  auto s = listener(kServAddr, 7001);
  auto syn = from_peer(kSyn, 50);
  syn.dport = 7001;
  inject(syn);
  poll();
  ASSERT_EQ(sock(s).state(), TcpState::kSynReceived);
  // 51 is RCV.NXT after the SYN at 50; 70000 further is outside the window and dropped without
  // answer.
  auto rst = from_peer(kRst, 51 + 70000);  // out of window: ignored
  rst.dport = 7001;
  inject(rst);
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(sock(s).state(), TcpState::kSynReceived);
  rst.seq = 51;
  inject(rst);
  poll();
  // A valid reset in SynReceived returns the socket to Listen, not Closed, so it can take another
  // SYN.
  EXPECT_EQ(sock(s).state(), TcpState::kListen);
}

TEST_F(TcpState_, SynReceivedAnswersABadAckWithAReset) {
  auto s = listener(kServAddr, 7002);
  auto syn = from_peer(kSyn, 50);
  syn.dport = 7002;
  inject(syn);
  std::uint32_t our = poll().at(0).seq;
  // Acks four bytes past our SYN, which were never sent: answered with a reset taken from that
  // ack, while the half-open connection stays.
  auto bad = from_peer(kAck, 51, our + 5);
  bad.dport = 7002;
  inject(bad);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst);
  EXPECT_EQ(out[0].seq, our + 5);
  EXPECT_EQ(sock(s).state(), TcpState::kSynReceived);
  // A repeated SYN gets the SYN-ACK again.
  inject(syn);
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kSyn | kAck);
  // The repeated SYN gets the same ISN, not a new one.
  EXPECT_EQ(out[0].seq, our);
}

TEST_F(TcpState_, AckOfUnsentDataIsAnsweredAndIgnored) {
  std::vector<std::uint8_t> data(10, 1);
  // Acks far past what we sent: the segment is not acted on, its data included, and only an ACK
  // goes back.
  inject(from_peer(kAck | kPsh, peer_seq, iss + 500), data);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, peer_seq);  // the data was not taken
  EXPECT_EQ(sock(h).recv_queue(), 0u);
}

TEST_F(TcpState_, OutOfOrderSegmentsAreReassembled) {
  std::vector<std::uint8_t> all(4000);
  std::iota(all.begin(), all.end(), 0);
  // part slices all, a byte counter from 0 that wraps at 256.
  auto part = [&](std::size_t from, std::size_t n) { return std::span<const std::uint8_t>(all).subspan(from, n); };
  // 3rd, 2nd, a duplicate of the 3rd, then the 1st.
  inject(from_peer(kAck, peer_seq + 2000, iss + 1), part(2000, 2000));
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, peer_seq);  // duplicate ACK at once
  inject(from_peer(kAck, peer_seq + 1000, iss + 1), part(1000, 1000));
  inject(from_peer(kAck, peer_seq + 2000, iss + 1), part(2000, 2000));
  out = poll();
  // Each out-of-order segment, the duplicate too, draws one immediate ACK.
  EXPECT_EQ(out.size(), 2u);
  // Nothing is readable while the first 1000 bytes are missing.
  EXPECT_EQ(sock(h).recv_queue(), 0u);
  inject(from_peer(kAck, peer_seq, iss + 1), part(0, 1000));
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  // Filling the gap delivers all 4000 bytes and one cumulative ACK.
  EXPECT_EQ(out[0].ack, peer_seq + 4000);
  std::vector<std::uint8_t> got(4000);
  EXPECT_EQ(sock(h).recv(got), 4000u);
  EXPECT_EQ(got, all);
}

TEST_F(TcpState_, OverlappingRetransmissionsAndAFinAhead) {
  std::vector<std::uint8_t> all(300);
  std::iota(all.begin(), all.end(), 1);
  std::span<const std::uint8_t> a(all);
  inject(from_peer(kAck | kFin, peer_seq + 200, iss + 1), a.subspan(200, 100));  // the end, with FIN
  inject(from_peer(kAck, peer_seq + 50, iss + 1), a.subspan(50, 100));
  inject(from_peer(kAck, peer_seq, iss + 1), a.subspan(0, 120));  // overlaps the block after it
  poll();
  // After the three, bytes 0–150 are contiguous; bytes 200–300 and the FIN wait behind the gap
  // from 150 to 200.
  EXPECT_EQ(sock(h).recv_queue(), 150u);
  EXPECT_EQ(sock(h).state(), TcpState::kEstablished);
  inject(from_peer(kAck, peer_seq + 100, iss + 1), a.subspan(100, 150));
  auto out = poll();
  // Bytes 100–250 fill the gap; the queued FIN is then taken, giving CloseWait and ack peer_seq +
  // 300 + 1.
  EXPECT_EQ(sock(h).state(), TcpState::kCloseWait);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().ack, peer_seq + 301);
  std::vector<std::uint8_t> got(300);
  EXPECT_EQ(sock(h).recv(got), 300u);
  // The overlapping copies carry the same bytes, so the stream matches whichever copy was kept.
  EXPECT_EQ(got, all);
}

TEST_F(TcpState_, AbortSendsAResetAtTheNextPoll) {
  sock(h).abort();
  EXPECT_EQ(sock(h).state(), TcpState::kClosed);
  // A zero delay shows the reset is pending for the very next poll.
  EXPECT_EQ(iface.poll_delay(now, sockets), Duration{0});
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst | kAck);
  EXPECT_EQ(out[0].seq, iss + 1);
  EXPECT_EQ(out[0].ack, 1001u);
  // The reset is sent only once.
  EXPECT_TRUE(poll().empty());
  // Later segments of the connection meet no socket and are reset.
  peer_sends(kAck);
  // resets_sent is 1 after both resets, so it counts the interface's no-socket reply and not the
  // socket's own abort reset.
  EXPECT_EQ(iface.stats().resets_sent, 1u);
}

TEST_F(TcpState_, ListenersTakeOneConnectionEach) {
  std::vector<SocketHandle> ls;
  // Three listeners on port 5000 and four SYNs from source ports 1 to 4, all taken in a single
  // poll.
  for (int i = 0; i < 3; ++i) ls.push_back(listener(kServAddr, 5000));
  for (std::uint16_t port = 1; port <= 4; ++port) {
    auto syn = from_peer(kSyn, 10);
    syn.dport = 5000;
    syn.sport = port;
    inject(syn);
  }
  auto out = poll();
  ASSERT_EQ(out.size(), 4u);
  // Listeners are matched in the order added: source port i + 1 lands on ls[i].
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sock(ls[i]).remote().port, i + 1);  // in set order
  for (const auto& s : out) EXPECT_EQ(s.flags, s.dport == 4 ? kRst | kAck : kSyn | kAck) << s.dport;
  TcpSocket zero(std::vector<std::uint8_t>(10), std::vector<std::uint8_t>(10));
  // listen rejects port 0.
  EXPECT_FALSE(zero.listen({kServAddr, 0}));
}

TEST_F(TcpState_, ListenOnOneAddressOnly) {
  // A listener bound to a neighbouring address does not take a SYN to kServAddr, even with any-IP
  // on.
  auto s = listener(0x64400509, 6000);  // 100.64.5.9
  auto syn = from_peer(kSyn, 10);
  syn.dport = 6000;  // to 100.64.5.10
  inject(syn);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst | kAck);
  EXPECT_EQ(sock(s).state(), TcpState::kListen);
}

TEST_F(TcpState_, WindowFollowsFreeSpaceAndReopens) {
  std::vector<std::uint8_t> data(1360, 3);
  std::vector<Segment> out;
  for (int i = 0; i < 48; ++i) out = peer_sends(kAck, data);  // 65280 bytes
  ASSERT_FALSE(out.empty());
  // 48 × 1360 = 65280 bytes queued in a 65536-byte buffer leave a window of 256.
  EXPECT_EQ(out.back().window, 65536 - 48 * 1360);
  out = peer_sends(kAck, std::span(data).first(256));
  // 256 more bytes fill the buffer exactly.
  EXPECT_EQ(out.back().window, 0);
  // A zero-window probe with data: not taken, answered with the window.
  inject(from_peer(kAck, peer_seq, iss + 1), std::span(data).first(1));
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].window, 0);
  EXPECT_EQ(out[0].ack, peer_seq);
  // Reading a little announces nothing; reading an MSS worth does.
  sock(h).recv_consume(100);
  // 100 free bytes are below an MSS, so no window update is sent.
  EXPECT_TRUE(poll().empty());
  sock(h).recv_consume(1400);
  out = poll();
  ASSERT_EQ(out.size(), 1u);
  // After 1400 more, 1500 bytes are free, at least one MSS of 1360, so the update goes out.
  EXPECT_EQ(out[0].window, 1500);
}

}  // namespace
}  // namespace qf::tcpip::test
