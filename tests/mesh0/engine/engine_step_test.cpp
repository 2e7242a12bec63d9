// Handshakes, data, retries, timeouts, keepalives and rekeys of two engines,
// each turn at an injected instant.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_status.hpp"
#include "mesh0/base/ipv4_text.hpp"

namespace qf::mesh0::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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
  EXPECT_EQ(a.engine->peers.at(b.id).tx_bytes, 200u);
  EXPECT_EQ(b.engine->peers.at(a.id).rx_plain_bytes, 200u);
}

// The responder's answered session is confirmed by the initiator's
// immediate Keepalive, so both sides can send right after the exchange.
TEST_F(EnginePair, ResponderSessionIsConfirmedBeforeUse) {
  start_both();
  step(a, t0);  // Init out
  step(b, t0);  // answered: unconfirmed
  EXPECT_FALSE(b.engine->sessions.contains(a.id));
  EXPECT_TRUE(b.engine->responder_sessions.contains(a.id));
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0);
  EXPECT_EQ(b.engine->counters.no_route_drops, 1u);  // nothing sent on an unconfirmed session
  step(a, t0);                                       // response read, session up, Keepalive out
  EXPECT_TRUE(a.engine->sessions.contains(b.id));
  step(b, t0);  // Keepalive opens: confirmed
  EXPECT_TRUE(b.engine->sessions.contains(a.id));
  EXPECT_FALSE(b.engine->responder_sessions.contains(a.id));
}

TEST_F(EnginePair, SilentPeerIsRetriedEveryFiveSecondsWithBoundedIndexes) {
  start_both();  // b is never turned: a's handshakes go unanswered
  EXPECT_EQ(step(a, t0).handshakes, 1u);
  EXPECT_EQ(step(a, t0 + seconds(5)).handshakes, 0u);  // not older than 5 s yet
  auto& pa = a.engine->peers.at(b.id);
  EXPECT_EQ(pa.direct_failures, 0u);
  EXPECT_EQ(step(a, t0 + seconds(5) + milliseconds(1)).handshakes, 1u);
  EXPECT_EQ(pa.direct_failures, 1u);
  for (int i = 2; i < 200; ++i) step(a, t0 + seconds(6 * i));
  EXPECT_EQ(pa.direct_failures, 199u);
  EXPECT_LE(a.engine->index_map.size(), 1u);  // only the pending handshake's index
  EXPECT_EQ(a.engine->pending.size(), 1u);
}

TEST_F(EnginePair, KeepaliveAfterTwentyFiveQuietSeconds) {
  connect();
  auto& rb = b.engine->peers.at(a.id);
  std::uint64_t before = rb.rx_total;
  EXPECT_EQ(step(a, t0 + seconds(24)).control, 0u);
  EXPECT_GE(step(a, t0 + seconds(26)).control, 1u);
  step(b, t0 + seconds(26));
  EXPECT_EQ(rb.rx_total, before + 1);
  EXPECT_EQ(step(a, t0 + seconds(27)).control, 0u);  // the next one is 25 s later
}

// Both sides have given up the direct path (each sends only through a relay
// now): the 60-second direct probe of one side must still bring the path
// back on the other, and carries nothing to the adapter.
TEST_F(EnginePair, DirectProbeRevivesAPeerThatGaveUpTheDirectPath) {
  connect();
  auto& pa = a.engine->peers.at(b.id);
  auto& pb = b.engine->peers.at(a.id);
  pa.direct_failures = 8;
  pb.direct_failures = 8;
  pa.last_direct_probe_ms = clock_ms(t0);
  pb.last_direct_probe_ms = clock_ms(t0 + seconds(30));  // b's own probe is not due in this test
  step(a, t0 + seconds(59));                             // keepalives arrive directly but revive nothing
  step(b, t0 + seconds(59));
  EXPECT_EQ(pb.direct_failures, 8u);
  std::uint64_t rx_before = pb.rx_direct_packets;
  step(a, t0 + seconds(60));
  step(b, t0 + seconds(60));
  EXPECT_EQ(pb.rx_direct_packets, rx_before + 1);
  EXPECT_EQ(pb.direct_failures, 0u);
  EXPECT_EQ(pa.direct_failures, 8u);  // a's own outbound waits for b's direct data
  EXPECT_TRUE(b.tun->written.empty());
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0 + seconds(61));
  step(a, t0 + seconds(61));
  EXPECT_EQ(pa.direct_failures, 0u);
  EXPECT_EQ(a.tun->written.size(), 1u);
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
  EXPECT_EQ(a.engine->peers.at(b.id).sessions_made, 2u);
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
  EXPECT_EQ(step(a, t0).outbound, 36u);
  for (int i = 0; i < 4; ++i) step(b, t0);
  ASSERT_EQ(b.tun->written.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.tun->written[i][30], static_cast<std::uint8_t>(i));
  EXPECT_EQ(a.engine->peers.at(b.id).tx_packets, 100u);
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

}  // namespace
}  // namespace qf::mesh0::test
