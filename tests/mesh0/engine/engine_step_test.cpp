// Handshakes, data, retries, timeouts, keepalives and rekeys of two engines,
// each turn at an injected instant.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_status.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/wire/arq_frame.hpp"

namespace qf::mesh0::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Before each run of packets and each relay send the engine sets the
// thread's flow index (by which a QUIC leg picks its stream) to the flow of
// the packet: both addresses, the protocol and, for TCP and UDP, the ports.
TEST_F(EnginePair, EachSendSetsTheFlowIndexOfItsPacket) {
  connect();
  struct Case {
    const char* name;
    std::uint8_t proto;
    std::uint32_t flow;  // 32-bit FNV-1a of those bytes
  } cases[] = {{"udp 4000 to 5000", 17, 0x2078a14b}, {"icmp", 1, 0xea8ab2d7}};
  for (bool relayed : {false, true}) {
    if (relayed) {  // through a relay that is not there: the send fails after the index is set
      a.engine->peers.at(b.id).relay.force = true;
      a.engine->peers.at(b.id).relay.via = 99;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (relayed ? " relayed" : ""));
      auto p = ipv4_packet(a.vtep, b.vtep, 100);
      p[9] = c.proto;
      const std::uint8_t ports[] = {0x0F, 0xA0, 0x13, 0x88};  // 4000, 5000
      std::copy(std::begin(ports), std::end(ports), p.begin() + 20);
      flow_index_slot() = 0;
      a.tun->inbound.push_back(p);
      step(a, t0);
      EXPECT_EQ(flow_index_slot(), c.flow);
    }
  }
  flow_index_slot() = 0;
}

TEST_F(EnginePair, HandshakeThenDataBothWays) {
  connect();
  auto to_b = ipv4_packet(a.vtep, b.vtep, 200, 0x11);
  a.tun->inbound.push_back(to_b);
  auto c = step(a, t0);
  EXPECT_EQ(c.outbound, 1u);
  step(b, t0);
  ASSERT_EQ(b.tun->written.size(), 1u);
  EXPECT_EQ(b.tun->written[0], to_b);
  auto to_a = ipv4_packet(b.vtep, a.vtep, 1372, 0x22);
  b.tun->inbound.push_back(to_a);
  step(b, t0);
  step(a, t0);
  ASSERT_EQ(a.tun->written.size(), 1u);
  EXPECT_EQ(a.tun->written[0], to_a);
  EXPECT_EQ(a.engine->peers.at(b.id).counters.tx_bytes, 200u);
  EXPECT_EQ(b.engine->peers.at(a.id).counters.rx_plain_bytes, 200u);
}

// The responder's answered session is confirmed by the initiator's
// immediate Keepalive, so both sides can send right after the exchange.
TEST_F(EnginePair, ResponderSessionIsConfirmedBeforeUse) {
  start_both();
  step(a, t0);  // Init out
  step(b, t0);  // answered: unconfirmed
  EXPECT_FALSE(b.engine->sessions.contains(a.id));
  EXPECT_TRUE(b.engine->handshakes.answered.contains(a.id));
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0);
  EXPECT_EQ(b.engine->counters.no_route_drops, 1u);  // nothing sent on an unconfirmed session
  step(a, t0);                                       // response read, session up, Keepalive out
  EXPECT_TRUE(a.engine->sessions.contains(b.id));
  step(b, t0);  // Keepalive opens: confirmed
  EXPECT_TRUE(b.engine->sessions.contains(a.id));
  EXPECT_FALSE(b.engine->handshakes.answered.contains(a.id));
}

TEST_F(EnginePair, SilentPeerIsRetriedEveryFiveSecondsWithBoundedIndexes) {
  start_both();  // b is never turned: a's handshakes go unanswered
  EXPECT_EQ(step(a, t0).handshakes, 1u);
  EXPECT_EQ(step(a, t0 + seconds(5)).handshakes, 0u);  // not older than 5 s yet
  auto& pa = a.engine->peers.at(b.id);
  EXPECT_EQ(pa.relay.direct_failures, 0u);
  EXPECT_EQ(step(a, t0 + seconds(5) + milliseconds(1)).handshakes, 1u);
  EXPECT_EQ(pa.relay.direct_failures, 1u);
  for (int i = 2; i < 200; ++i) step(a, t0 + seconds(6 * i));
  EXPECT_EQ(pa.relay.direct_failures, 199u);
  EXPECT_LE(a.engine->handshakes.index_map.size(), 1u);  // only the pending handshake's index
  EXPECT_EQ(a.engine->handshakes.pending.size(), 1u);
}

TEST_F(EnginePair, KeepaliveAfterTwentyFiveQuietSeconds) {
  connect();
  auto& rb = b.engine->peers.at(a.id);
  std::uint64_t before = rb.counters.rx_total;
  EXPECT_EQ(step(a, t0 + seconds(24)).control, 0u);
  EXPECT_GE(step(a, t0 + seconds(26)).control, 1u);
  step(b, t0 + seconds(26));
  EXPECT_EQ(rb.counters.rx_total, before + 1);
  EXPECT_EQ(step(a, t0 + seconds(27)).control, 0u);  // the next one is 25 s later
}

// Both sides have given up the direct path. A side's direct probe is
// answered on the direct path, and that answer, arriving directly, shows the
// probing side that its own direction works: only that side goes direct
// again. Direct data from the peer proves the peer's direction, not ours,
// and revives nothing.
TEST_F(EnginePair, DirectProbeAnswerRevivesTheProbingSideOnly) {
  connect();
  auto& pa = a.engine->peers.at(b.id);
  auto& pb = b.engine->peers.at(a.id);
  pa.relay.direct_failures = 8;
  pb.relay.direct_failures = 8;
  pa.relay.last_direct_probe_ms = clock_ms(t0);
  pb.relay.last_direct_probe_ms = clock_ms(t0 + seconds(30));  // b's own probe is due 30 s later
  pb.endpoint.dial.current = platform::sockaddr_parse(fmt::format("127.0.0.1:{}", a.port));
  step(a, t0 + seconds(59));
  step(b, t0 + seconds(59));
  step(a, t0 + seconds(59));
  EXPECT_EQ(pa.relay.direct_failures, 8u);
  EXPECT_EQ(pb.relay.direct_failures, 8u);
  std::uint64_t rx_before = pb.counters.rx_direct_packets;
  step(a, t0 + seconds(60));  // a's probe, straight to b
  step(b, t0 + seconds(60));  // b answers it on the direct path
  EXPECT_EQ(pb.counters.rx_direct_packets, rx_before + 1);
  EXPECT_EQ(pb.relay.direct_failures, 8u);  // a's probe says nothing about b's direction
  step(a, t0 + seconds(60));                // the answer arrives directly
  EXPECT_EQ(pa.relay.direct_failures, 0u);
  EXPECT_TRUE(a.tun->written.empty());
  EXPECT_TRUE(b.tun->written.empty());
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  step(a, t0 + seconds(61));
  step(b, t0 + seconds(61));
  EXPECT_EQ(b.tun->written.size(), 1u);
  EXPECT_EQ(pb.relay.direct_failures, 8u);
  step(b, t0 + seconds(90));  // b's own probe
  step(a, t0 + seconds(90));
  step(b, t0 + seconds(90));
  EXPECT_EQ(pb.relay.direct_failures, 0u);
}

// A session that hears nothing for 150 s is dropped and a new handshake
// replaces it: a rekey, visible in the status counters.
TEST_F(EnginePair, SilentSessionIsRekeyed) {
  connect();
  std::uint32_t old_index = a.engine->sessions.at(b.id).local_index;
  // b stays quiet (its keepalives are not delivered: b is not turned).
  step(a, t0 + seconds(149));
  EXPECT_EQ(a.engine->sessions.at(b.id).local_index, old_index);
  auto c = step(a, t0 + seconds(151));
  EXPECT_EQ(c.handshakes, 1u);
  settle(t0 + seconds(151));
  ASSERT_TRUE(a.engine->sessions.contains(b.id));
  EXPECT_NE(a.engine->sessions.at(b.id).local_index, old_index);
  auto st = status_snapshot(*a.engine, t0 + seconds(151));
  EXPECT_GE(st["rekeys"].get<int>(), 1);
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  step(a, t0 + seconds(152));
  step(b, t0 + seconds(152));
  EXPECT_EQ(b.tun->written.size(), 1u);
}

// b restarts (new engine, same key and port): it dials a, and a's session is
// replaced once b's first packet proves the new keys.
TEST_F(EnginePair, SessionReplacedAfterPeerRestart) {
  connect();
  std::uint32_t old_index = a.engine->sessions.at(b.id).local_index;
  std::uint16_t port = b.port;
  b.engine.reset();
  start(b, a, port);
  settle(t0 + seconds(10));
  ASSERT_TRUE(a.engine->sessions.contains(b.id));
  EXPECT_NE(a.engine->sessions.at(b.id).local_index, old_index);
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep, 100, 0x33));
  step(b, t0 + seconds(10));
  step(a, t0 + seconds(10));
  ASSERT_EQ(a.tun->written.size(), 1u);
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep, 100, 0x44));
  step(a, t0 + seconds(10));
  step(b, t0 + seconds(10));
  ASSERT_EQ(b.tun->written.size(), 1u);
  EXPECT_EQ(a.engine->peers.at(b.id).counters.sessions_made, 2u);
}

}  // namespace
}  // namespace qf::mesh0::test

namespace qf::mesh0::test {
namespace {

class FakeStack : public LocalStack {
 public:
  std::uint32_t wanted = 0;
  std::vector<std::vector<std::uint8_t>> delivered;
  std::deque<std::vector<std::uint8_t>> outbound;
  bool local_stack_matches(std::uint32_t dst) override { return dst == wanted; }
  void local_stack_deliver(std::span<const std::uint8_t> p) override { delivered.emplace_back(p.begin(), p.end()); }
  std::optional<std::vector<std::uint8_t>> local_stack_poll_outbound() override {
    if (outbound.empty()) return std::nullopt;
    auto p = std::move(outbound.front());
    outbound.pop_front();
    return p;
  }
};

TEST_F(EnginePair, MappedDestinationsGoToTheStackAndItsOutputToThePeer) {
  connect();
  auto stack = std::make_shared<FakeStack>();
  stack->wanted = b.vtep;
  engine_set_local_stack(*b.engine, stack);
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep, 80, 0x55));
  a.tun->inbound.push_back(std::vector<std::uint8_t>(40, 0x60));  // IPv6: never sent
  step(a, t0);
  EXPECT_EQ(a.engine->counters.no_route_drops, 1u);
  step(b, t0);
  ASSERT_EQ(stack->delivered.size(), 1u);
  EXPECT_TRUE(b.tun->written.empty());
  EXPECT_EQ(b.engine->counters.local_stack_delivered, 1u);
  stack->outbound.push_back(ipv4_packet(b.vtep, a.vtep, 90, 0x66));
  stack->outbound.push_back({});  // empty: dropped and counted
  auto c = step(b, t0);
  EXPECT_EQ(c.outbound, 1u);
  EXPECT_EQ(b.engine->counters.local_stack_dropped, 1u);
  step(a, t0);
  ASSERT_EQ(a.tun->written.size(), 1u);
  EXPECT_EQ(a.tun->written[0].size(), 90u);
}

// 100 packets waiting: one turn takes 64 and reports them; the rest follow.
TEST_F(EnginePair, AdapterStageTakesAtMostSixtyFourPerTurn) {
  connect();
  for (int i = 0; i < 100; ++i)
    a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep, 1000, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(step(a, t0).outbound, 64u);
  step(b, t0);  // b reads as they come (its socket's buffer holds one turn's worth)
  EXPECT_EQ(step(a, t0).outbound, 36u);
  for (int i = 0; i < 4; ++i) step(b, t0);
  ASSERT_EQ(b.tun->written.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.tun->written[i][30], static_cast<std::uint8_t>(i));
  EXPECT_EQ(a.engine->peers.at(b.id).counters.tx_packets, 100u);
}

// A client peer may only send from its tunnel address or its mapped ones.
TEST_F(EnginePair, ClientPeerSourceCheck) {
  connect();
  b.engine->peers.at(a.id).client = true;
  a.tun->inbound.push_back(ipv4_packet(0x0A0909FE, b.vtep));  // spoofed source
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  step(a, t0);
  step(b, t0);
  EXPECT_EQ(b.engine->counters.client_spoof_drops, 1u);
  EXPECT_EQ(b.tun->written.size(), 1u);
}

void drain(Node& n) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto r = udp_recv_from(n.engine->transport.obfs.socket, buf);
    if (!r || !*r) break;
  }
}

// Local indexes come from a counter; an index still in use is skipped, so
// a wrap of the counter never lands on a live session.
TEST_F(EnginePair, IndexAllocationSkipsIndexesInUse) {
  start_both();
  Engine& ea = *a.engine;
  struct Case {
    std::uint32_t next;
    std::vector<std::uint32_t> live;
    std::uint32_t want;
  } cases[] = {
      {4, {}, 5}, {4, {5}, 6}, {4, {5, 6, 7}, 8}, {UINT32_MAX - 1, {UINT32_MAX}, 1}, {UINT32_MAX, {1, 2}, 3},
  };
  for (const auto& c : cases) {
    ea.handshakes.index_map.clear();
    for (auto i : c.live) ea.handshakes.index_map[i] = 77;
    ea.handshakes.next_index = c.next;
    EXPECT_EQ(local_index_alloc(ea, b.id), c.want) << c.next;
    for (auto i : c.live) EXPECT_EQ(ea.handshakes.index_map.at(i), 77) << c.next;
    EXPECT_EQ(ea.handshakes.index_map.at(c.want), b.id);
  }
}

// A responder whose answer waits for its confirmation starts no handshake
// of its own toward that peer: first contact makes one session each side.
TEST_F(EnginePair, AnsweredPeerIsNotDialledWhileItsConfirmationIsDue) {
  start_both();
  step(a, t0);                                                        // a's init
  step(b, t0);                                                        // answered; b waits for the confirmation
  b.engine->peers.at(a.id).endpoint.dial.current = loopback(a.port);  // and b knows where a is
  EXPECT_EQ(step(b, t0 + milliseconds(1)).handshakes, 0u);
  settle(t0 + milliseconds(2));
  ASSERT_TRUE(a.engine->sessions.contains(b.id) && b.engine->sessions.contains(a.id));
  EXPECT_EQ(a.engine->peers.at(b.id).counters.sessions_made, 1u);
  EXPECT_EQ(b.engine->peers.at(a.id).counters.sessions_made, 1u);
  EXPECT_TRUE(b.engine->handshakes.pending.empty());
}

// An answer that is never confirmed holds back our own handshake only up to
// the handshake timeout.
TEST_F(EnginePair, UnconfirmedAnswerHoldsOwnHandshakeOnlyUntilTheTimeout) {
  start_both();
  step(a, t0);
  step(b, t0);
  b.engine->peers.at(a.id).endpoint.dial.current = loopback(a.port);
  EXPECT_EQ(step(b, t0 + seconds(5)).handshakes, 0u);
  EXPECT_EQ(step(b, t0 + seconds(5) + milliseconds(1)).handshakes, 1u);
}

// Any packet that opens on the answered session confirms it, a frame of the
// retransmission layer included.
TEST_F(EnginePair, RetransmissionFrameConfirmsAnAnsweredSession) {
  start_both();
  b.engine->running.relay_arq = true;
  step(a, t0);
  step(b, t0);  // answered
  step(a, t0);  // a reads the answer; its confirmation is lost on the way
  drain(b);
  ASSERT_FALSE(b.engine->sessions.contains(a.id));
  auto hello = arq_ack_encode(ArqAck{});
  ASSERT_TRUE(peer_send_typed(*a.engine, b.id, PacketType::RelayArqAck, hello, TurnBetween(*a.engine, t0).turn));
  step(b, t0);
  EXPECT_TRUE(b.engine->sessions.contains(a.id));
  EXPECT_FALSE(b.engine->handshakes.answered.contains(a.id));
}

// An initiator that keeps repeating its init while we hold a session with it
// does not hear our answers: the third repeat since its last packet moves its
// traffic to its relay. Without a session nothing counts: unconfirmed
// answers prove nothing about the path (anyone can replay inits we have not
// seen), so four inits leave the direct path alone.
TEST_F(EnginePair, RepeatedInitsMoveThePeerToItsRelayOnlyWhileASessionLives) {
  for (bool session : {true, false}) {
    SCOPED_TRACE(session ? "with a session" : "answers only, no session");
    if (session) connect();
    else start_both();
    auto& on_b = b.engine->peers.at(a.id);
    on_b.relay.via = 99;
    auto sock = udp_bind(0);
    ASSERT_TRUE(sock);
    for (std::uint32_t i = 1; i <= 4; ++i) {
      ASSERT_TRUE(udp_send_to(*sock, init_from(a, b, i), loopback(b.port)));
      step(b, t0 + milliseconds(300 * i));
      EXPECT_EQ(on_b.handshake.init_repeats, session ? i : 0u) << i;
      EXPECT_EQ(on_b.relay.direct_failures, session && i >= 3 ? 8u : 0u) << i;
    }
    EXPECT_EQ(b.engine->handshakes.answered.of(a.id).size(), kAnswersKept);
    EXPECT_EQ(b.engine->sessions.contains(a.id), session);
  }
}

// The fifth direct HandshakeInit the socket refuses goes through the relay
// in the same turn.
TEST_F(EnginePair, FifthRefusedInitGoesThroughTheRelayAtOnce) {
  auto third = keypair_generate();
  ASSERT_TRUE(third);
  connect_with_third_peer_of_a(third->first);  // no endpoint yet: not dialled while the pair connects
  Engine& ea = *a.engine;
  auto& p3 = ea.peers.at(3);
  p3.endpoint.dial.current = *platform::sockaddr_parse("255.255.255.255:9");  // the socket refuses this one
  p3.relay.via = b.id;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(step(a, t0 + milliseconds(i)).handshakes, 0u) << i;
  EXPECT_EQ(p3.handshake.send_failures, 4u);
  EXPECT_EQ(step(a, t0 + milliseconds(5)).handshakes, 1u);
  EXPECT_EQ(p3.handshake.send_failures, 5u);
  EXPECT_TRUE(ea.handshakes.pending.contains(3));
  step(b, t0 + milliseconds(5));
  EXPECT_EQ(b.engine->counters.relay_refused, 1u);  // it reached the relay (which knows no node 3)
}

// Hellos of the retransmission layer go only to a neighbour not yet known
// to speak it, and any frame of the layer from it (its own hello too) ends
// them.
TEST_F(EnginePair, HellosOnlyToNeighboursNotKnownToSpeakTheLayer) {
  connect();
  Engine& ea = *a.engine;
  ea.running.relay_arq = true;
  b.engine->running.relay_arq = true;
  auto& pb = ea.peers.at(b.id);
  pb.arq.hello_pending = 3;
  pb.arq.last_relay_rx_ms = clock_ms(t0 + seconds(1));
  pb.arq.capable = true;
  const std::uint64_t tx = ea.counters.arq_ack_tx;
  step(a, t0 + seconds(1));
  EXPECT_EQ(ea.counters.arq_ack_tx, tx);
  pb.arq.capable = false;
  auto hello = arq_ack_encode(ArqAck{});
  ASSERT_TRUE(peer_send_typed(*b.engine, a.id, PacketType::RelayArqAck, hello, TurnBetween(*b.engine, t0).turn));
  step(a, t0 + seconds(2));
  EXPECT_TRUE(pb.arq.capable);
  EXPECT_EQ(pb.arq.hello_pending, 0u);
  EXPECT_EQ(ea.counters.arq_ack_tx, tx);
}

}  // namespace
}  // namespace qf::mesh0::test
