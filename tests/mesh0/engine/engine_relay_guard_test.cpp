// Relay packets as a neighbour sends them: refused from clients, and on the
// relay path the neighbour's own receive accounting is left alone.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/log.hpp"
#include "mesh0/wire/relay_header.hpp"
#include "tests/support/log_capture.hpp"

namespace qf::mesh0::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using qf::test::LogCapture;

// A relay packet from `source` for `dest` around a 32-byte inner Keepalive.
std::vector<std::uint8_t> relay_packet(std::int64_t source, std::int64_t dest) {
  std::vector<std::uint8_t> inner;
  header_append(inner, Header{PacketType::Keepalive, 0, 12345, 0});
  inner.resize(32);
  return *relay_header_build(1, static_cast<std::uint32_t>(source), static_cast<std::uint32_t>(dest), inner);
}

// `from` seals `payload` as `type` with its session to `to` and sends it.
std::vector<std::uint8_t> send_sealed(Node& from, const Node& to, PacketType type,
                                      std::span<const std::uint8_t> payload, Instant t) {
  auto sealed = session_seal_to_vec(from.engine->sessions.at(to.id), type, 0, payload, t);
  EXPECT_TRUE(sealed);
  EXPECT_TRUE(obfs_send_to(from.engine->transport.obfs, *sealed, loopback(to.port)));
  return *sealed;
}

struct Accounting {
  std::uint64_t rx_total, rx_direct, last_rx_ms;
  std::uint32_t init_repeats;
  static Accounting of(const PeerState& p) {
    return {p.counters.rx_total, p.counters.rx_direct_packets, p.endpoint.last_rx_ms, p.handshake.init_repeats};
  }
  bool operator==(const Accounting&) const = default;
};

TEST_F(EnginePair, RelayPacketsFromAClientAreRefused) {
  connect();
  Engine& ea = *a.engine;
  auto& pb = ea.peers.at(b.id);
  pb.client = true;
  for (std::int64_t dest : {std::int64_t{99}, a.id}) send_sealed(b, a, PacketType::Relay, relay_packet(b.id, dest), t0);
  step(a, t0);
  EXPECT_EQ(ea.counters.client_spoof_drops, 2u);
  EXPECT_EQ(ea.counters.relay_refused + ea.counters.relay_rx + ea.counters.relay_tx, 0u);
  EXPECT_FALSE(ea.last_relay.contains(b.id));
}

// The outer Relay packet proves the neighbour's session, not traffic of the
// neighbour's own: its receive counters, its repeated-init count and its
// last-heard time stay as they were.
TEST_F(EnginePair, RelayPathLeavesTheNeighboursAccountingAlone) {
  connect();
  Engine& ea = *a.engine;
  auto& pb = ea.peers.at(b.id);
  pb.handshake.init_repeats = 2;
  const Accounting before = Accounting::of(pb);
  send_sealed(b, a, PacketType::Relay, relay_packet(b.id, 99), t0 + seconds(3));
  step(a, t0 + seconds(3));
  EXPECT_EQ(ea.counters.relay_refused, 1u);  // no session with 99: refused, after the outer packet opened
  EXPECT_EQ(Accounting::of(pb), before);
}

// Handshake messages unpacked from relay packets are budgeted as direct ones
// are, charged to the neighbour that carried them (the source a relay header
// names is only a claim).
TEST_F(EnginePair, RelayedHandshakesAreBudgeted) {
  connect();
  Engine& ea = *a.engine;
  auto stranger = key_from_base64(keypair_generate()->second);
  auto hs = handshake_initiator_new(*stranger, *key_from_base64(a.pub));
  std::vector<std::uint8_t> init;
  header_append(init, Header{PacketType::HandshakeInit, 0, 5, 0});
  auto msg = handshake_write(*hs);
  init.insert(init.end(), msg->begin(), msg->end());
  auto relayed = *relay_header_build(1, 77, static_cast<std::uint32_t>(a.id), init);
  const std::uint64_t rejected = ea.counters.rejected_handshakes;
  for (int i = 0; i < 40; ++i) send_sealed(b, a, PacketType::Relay, relayed, t0 + seconds(1));
  step(a, t0 + seconds(1));
  EXPECT_EQ(ea.counters.relay_rx, 40u);
  EXPECT_EQ(ea.counters.rejected_handshakes - rejected, kHandshakeBurst);
  EXPECT_EQ(ea.counters.handshake_rate_drops, 40u - kHandshakeBurst);
}

// A copy of a relayed init whose answer is still unconfirmed gets that
// answer again through the neighbour that carried the copy; a copy whose
// relay header names another source gets nothing.
TEST_F(EnginePair, RelayedCopyOfAnAnsweredInitGetsTheAnswerBackThroughItsRelay) {
  const auto third = keypair_generate();
  ASSERT_TRUE(third);
  connect_with_third_peer_of_a(third->first);  // reached only through b
  Engine& ea = *a.engine;
  // Relay packets that reached b since the last look.
  const auto relayed_to_b = [&] {
    int n = 0;
    std::vector<std::uint8_t> buf(2048);
    while (auto r = udp_recv_from(b.engine->transport.obfs.socket, buf)) {
      if (!*r) break;
      n += (*r)->len >= 2 && buf[1] == static_cast<std::uint8_t>(PacketType::Relay) ? 1 : 0;
    }
    return n;
  };
  relayed_to_b();
  auto hs = handshake_initiator_new(*key_from_base64(third->second), *key_from_base64(a.pub));
  std::vector<std::uint8_t> init;
  header_append(init, Header{PacketType::HandshakeInit, 0, 5, 0});
  auto msg = handshake_write(*hs);
  init.insert(init.end(), msg->begin(), msg->end());
  const auto relayed = *relay_header_build(1, 3, static_cast<std::uint32_t>(a.id), init);
  send_sealed(b, a, PacketType::Relay, relayed, t0 + seconds(1));
  step(a, t0 + seconds(1));
  ASSERT_EQ(ea.handshakes.answered.of(3).size(), 1u);
  EXPECT_EQ(relayed_to_b(), 1);  // the answer went back through b
  send_sealed(b, a, PacketType::Relay, relayed, t0 + seconds(2));
  step(a, t0 + seconds(2));
  EXPECT_EQ(ea.counters.init_answers_resent, 1u);
  EXPECT_EQ(relayed_to_b(), 1);
  EXPECT_EQ(ea.handshakes.answered.of(3).size(), 1u);
  // the same init claimed by another source is not answered for node 3
  send_sealed(b, a, PacketType::Relay, *relay_header_build(1, 77, static_cast<std::uint32_t>(a.id), init),
              t0 + seconds(3));
  step(a, t0 + seconds(3));
  EXPECT_EQ(ea.counters.init_answers_resent, 1u);
  EXPECT_EQ(relayed_to_b(), 0);
}

TEST_F(EnginePair, RelayPathRefusalsLogTheirOwnLines) {
  connect();
  Engine& ea = *a.engine;
  LogCapture cap("trace");
  auto sealed = send_sealed(b, a, PacketType::Relay, relay_packet(b.id, 99), t0);
  step(a, t0);
  sealed.back() ^= 1;  // the same packet with a broken tag
  ASSERT_TRUE(obfs_send_to(b.engine->transport.obfs, sealed, loopback(a.port)));
  sealed.back() ^= 1;
  sealed[4] ^= 0x55;  // and with an index nobody holds
  ASSERT_TRUE(obfs_send_to(b.engine->transport.obfs, sealed, loopback(a.port)));
  const std::uint64_t unknown = ea.counters.unknown_inbound;
  step(a, t0);
  EXPECT_EQ(cap.count("TRACE qf_mesh0::mesh0::engine: 中继外层解密失败,丢弃:"), 1u);
  EXPECT_EQ(cap.count("解密失败,丢弃该包"), 0u);
  EXPECT_EQ(ea.counters.unknown_inbound, unknown + 1);
  EXPECT_EQ(cap.count("报文里的接收索引本端不认识"), 0u);
  // a Data packet to a peer reached through a relay that cannot carry it
  auto& pb = ea.peers.at(b.id);
  pb.relay.force = true;
  pb.relay.via = 99;
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  step(a, t0);
  EXPECT_EQ(cap.count("DEBUG qf_mesh0::mesh0::engine: 发送失败:借道节点 99"), 1u);
}

}  // namespace
}  // namespace qf::mesh0::test
