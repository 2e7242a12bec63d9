// Frames of the retransmission layer held for a gap, and a plain Relay
// packet from the same neighbour that overtakes them.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/wire/arq_frame.hpp"
#include "mesh0/wire/relay_header.hpp"

namespace qf::mesh0::test {
namespace {

// A relay packet from `source` for node 77 (which has no session here, so
// each one handed on is counted as refused) around a 32-byte inner packet.
std::vector<std::uint8_t> relay_packet(std::int64_t source, PacketType inner_type) {
  std::vector<std::uint8_t> inner;
  header_append(inner, Header{inner_type, 0, 12345, 0});
  inner.resize(32);
  return *relay_header_build(1, static_cast<std::uint32_t>(source), 77, inner);
}

struct Overtake : EnginePair {
  void send_frame(std::uint32_t seq) {
    auto body = arq_data_body_build({5, seq}, relay_packet(a.id, PacketType::Data));
    ASSERT_TRUE(peer_send_typed(*a.engine, b.id, PacketType::RelayArqData, body, TurnBetween(*a.engine, t0).turn));
  }
  void send_plain(PacketType inner) {
    auto q = relay_packet(a.id, inner);
    ASSERT_TRUE(peer_send_typed(*a.engine, b.id, PacketType::Relay, q, TurnBetween(*a.engine, t0).turn));
  }
  // Frames 1, 3 and 5: 1 goes on, 3 and 5 wait behind two gaps.
  void hold_two() {
    connect();
    a.engine->running.relay_arq = true;
    b.engine->running.relay_arq = true;
    for (std::uint32_t s : {1u, 3u, 5u}) send_frame(s);
    step(b, t0);
    ASSERT_EQ(b.engine->counters.relay_refused, 1u);
    ASSERT_EQ(b.engine->peers.at(a.id).arq.rx->reorder.size(), 2u);
  }
};

// A plain Relay Data packet was sent after everything held: the held frames
// go on first, every gap given up.
TEST_F(Overtake, PlainRelayDataHandsTheHeldFramesOnFirst) {
  hold_two();
  send_plain(PacketType::Data);
  step(b, t0);
  Engine& eb = *b.engine;
  EXPECT_EQ(eb.counters.relay_refused, 4u);
  EXPECT_EQ(eb.counters.arq_rx_overtaken, 1u);
  EXPECT_TRUE(eb.peers.at(a.id).arq.rx->reorder.empty());
  EXPECT_EQ(eb.peers.at(a.id).arq.rx->next_expected, 6u);
  send_frame(2);  // the retransmission of a given-up frame comes too late
  step(b, t0);
  EXPECT_EQ(eb.counters.relay_refused, 4u);
  EXPECT_EQ(eb.counters.arq_rx_dup, 1u);
}

// Relay packets that never go through the layer (anything but Data) say
// nothing about the held frames: they keep waiting for their gaps.
TEST_F(Overtake, PlainRelayOfOtherPacketsLeavesTheHeldFrames) {
  hold_two();
  send_plain(PacketType::Keepalive);
  step(b, t0);
  Engine& eb = *b.engine;
  EXPECT_EQ(eb.counters.relay_refused, 2u);
  EXPECT_EQ(eb.counters.arq_rx_overtaken, 0u);
  EXPECT_EQ(eb.peers.at(a.id).arq.rx->reorder.size(), 2u);
}

}  // namespace
}  // namespace qf::mesh0::test
