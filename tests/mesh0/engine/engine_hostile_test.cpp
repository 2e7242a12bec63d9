// What strangers can send: replayed handshakes, garbage, truncated packets.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_status.hpp"

namespace qf::mesh0::test {
namespace {

// A socket of the attacker's own, on another address than the peer's.
struct Stranger {
  UdpTransport sock;
  Stranger() {
    auto s = udp_bind(0);
    EXPECT_TRUE(s);
    sock = std::move(*s);
  }
  void send(std::span<const std::uint8_t> bytes, std::uint16_t port) {
    ASSERT_TRUE(udp_send_to(sock, bytes, *platform::sockaddr_parse(fmt::format("127.0.0.1:{}", port))));
  }
};

// A valid HandshakeInit from b's key, as an eavesdropper could replay it.
std::vector<std::uint8_t> init_from(const Node& from, const Node& to, std::uint32_t index) {
  auto hs = handshake_initiator_new(*key_from_base64(from.priv), *key_from_base64(to.pub));
  auto msg = handshake_write(*hs);
  std::vector<std::uint8_t> pkt;
  header_append(pkt, Header{PacketType::HandshakeInit, 0, index, 0});
  pkt.insert(pkt.end(), msg->begin(), msg->end());
  return pkt;
}

TEST_F(EnginePair, ReplayedInitFromElsewhereKeepsSessionAndEndpoint) {
  connect();
  Engine& ea = *a.engine;
  const std::uint32_t live = ea.sessions.at(b.id).local_index;
  const auto endpoint = endpoint_get(ea.transport.endpoints, b.id);
  auto replay = init_from(b, a, 77);
  Stranger s;
  for (int i = 0; i < 5; ++i) {
    s.send(replay, a.port);
    step(a, t0);
  }
  EXPECT_EQ(ea.sessions.at(b.id).local_index, live);
  EXPECT_EQ(endpoint_get(ea.transport.endpoints, b.id), endpoint);
  EXPECT_LE(ea.index_map.size(), 3u);  // live, previous at most, one unconfirmed answer
  // Traffic still flows both ways on the live session.
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  step(a, t0);
  step(b, t0);
  EXPECT_EQ(b.tun->written.size(), 1u);
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0);
  step(a, t0);
  EXPECT_EQ(a.tun->written.size(), 1u);
  EXPECT_EQ(ea.sessions.at(b.id).local_index, live);
}

TEST_F(EnginePair, GarbageAndTruncatedPacketsAreCountedNotFatal) {
  connect();
  Engine& ea = *a.engine;
  Stranger s;
  std::vector<std::uint8_t> sealed;  // a real Data packet from b, to cut short
  {
    auto& sess = b.engine->sessions.at(a.id);
    auto p = ipv4_packet(b.vtep, a.vtep);
    sealed = *session_seal_to_vec(sess, PacketType::Data, 0, p, t0);
  }
  std::vector<std::vector<std::uint8_t>> junk = {
      std::vector<std::uint8_t>(15, 1),                                // shorter than a header
      std::vector<std::uint8_t>(64, 0xFF),                             // bad version
      {1, 4, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                // bad flags
      {1, 4, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0},    // unknown index
      std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 40),  // truncated: fails to open
      std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 20),
  };
  std::vector<std::uint8_t> big_init(16 + 1025, 0);
  big_init[0] = 1;
  big_init[1] = 1;
  junk.push_back(big_init);
  for (const auto& j : junk) s.send(j, a.port);
  step(a, t0);
  auto st = status_snapshot(ea, t0);
  EXPECT_EQ(st["unknown_inbound"], 5);
  EXPECT_EQ(st["decrypt_failed"], 2);
  EXPECT_TRUE(a.tun->written.empty());
  EXPECT_TRUE(ea.sessions.contains(b.id));
}

TEST_F(EnginePair, ReplayedDataIsRefusedAsDecryptFailure) {
  connect();
  auto& sess = b.engine->sessions.at(a.id);
  auto pkt = *session_seal_to_vec(sess, PacketType::Data, 0, ipv4_packet(b.vtep, a.vtep), t0);
  Stranger s;
  s.send(pkt, a.port);
  s.send(pkt, a.port);
  step(a, t0);
  EXPECT_EQ(a.tun->written.size(), 1u);
  EXPECT_EQ(a.engine->peers.at(b.id).decrypt_failures, 1u);
}

}  // namespace
}  // namespace qf::mesh0::test
