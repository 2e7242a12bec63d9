// Two engines with traffic camouflage on: every datagram on the wire carries
// the shell, and the receive side takes it off before dispatch.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/device/obfs.hpp"

#include <set>

namespace qf::mesh0::test {
namespace {

UdpTransport bound_socket() {
  auto s = udp_bind(0);
  EXPECT_TRUE(s);
  EXPECT_TRUE(udp_set_nonblocking(*s, true));
  return std::move(*s);
}

TEST_F(EnginePair, CamouflagedPairHandshakesAndCarriesDataBothWays) {
  camouflage = true;
  connect();
  EXPECT_TRUE(a.engine->transport.obfs.on);
  EXPECT_TRUE(b.engine->transport.obfs.on);
  auto to_b = ipv4_packet(a.vtep, b.vtep, 200, 0x11);
  a.tun->inbound.push_back(to_b);
  step(a, t0);
  step(b, t0);
  ASSERT_EQ(b.tun->written.size(), 1u);
  EXPECT_EQ(b.tun->written[0], to_b);
  auto to_a = ipv4_packet(b.vtep, a.vtep, 1300, 0x22);
  b.tun->inbound.push_back(to_a);
  step(b, t0);
  step(a, t0);
  ASSERT_EQ(a.tun->written.size(), 1u);
  EXPECT_EQ(a.tun->written[0], to_a);
  EXPECT_EQ(a.engine->peers.at(b.id).counters.tx_bytes, 200u);  // counted without the shell
  EXPECT_EQ(a.engine->counters.unknown_inbound, 0u);
}

// What a listener on the peer's port sees: the handshake inside the shell
// with camouflage on, the bare handshake with it off.
TEST_F(EnginePair, HandshakeOnTheWireIsShelledOnlyWithCamouflageOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    camouflage = on;
    UdpTransport listener = bound_socket();
    b.port = listener.socket.local_addr()->port;
    start(a, b);
    step(a, t0);
    std::vector<std::uint8_t> buf(2048);
    auto got = udp_recv_from(listener, buf);
    ASSERT_TRUE(got && *got);
    const std::size_t len = (*got)->len;
    const std::size_t bare = obfs_strip(buf, len);
    EXPECT_EQ(bare, on ? len - kObfsHeaderLen : len);
    EXPECT_EQ(buf[1], static_cast<std::uint8_t>(PacketType::HandshakeInit));  // byte 1 is the type
    a.engine.reset();
  }
}

// Strangers' junk at a camouflaged engine: short datagrams, a shell around
// too little, a shell whose length field lies. Each is dropped and counted.
TEST_F(EnginePair, CamouflagedEngineCountsJunkAndKeepsWorking) {
  camouflage = true;
  connect();
  Engine& ea = *a.engine;
  const std::uint64_t before = ea.counters.unknown_inbound;
  std::vector<std::uint8_t> tiny = {0xC0, 0, 0};
  auto short_shell = *obfs_wrap(Dcid{}, 3, std::vector<std::uint8_t>{1, 2, 3});
  auto lying_shell = *obfs_wrap(Dcid{}, 40, std::vector<std::uint8_t>(40, 0x55));
  lying_shell[17] ^= 0x01;  // length field no longer matches: passed on as is
  UdpTransport stranger = bound_socket();
  for (const auto& junk : {tiny, short_shell, lying_shell}) ASSERT_TRUE(udp_send_to(stranger, junk, loopback(a.port)));
  step(a, t0);
  EXPECT_EQ(ea.counters.unknown_inbound, before + 3);
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  step(a, t0);
  step(b, t0);
  EXPECT_EQ(b.tun->written.size(), 1u);
}

// A responder answers the source as its dual-stack socket reports it
// (::ffff:127.0.0.1) and later sends to the peer's endpoint: both must be
// one form of the address, so that the flow shows one connection id.
TEST_F(EnginePair, ConnectionIdStaysTheSameFromTheAnswerOn) {
  camouflage = true;
  start_both();
  step(a, t0);  // a's init
  step(b, t0);  // b answers
  std::set<Dcid> ids;
  // a's datagrams are taken off its socket by hand: each connection id is
  // noted before the datagram is handed to a's receive path
  auto pump_a = [&] {
    Engine& ea = *a.engine;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto r = udp_recv_from(ea.transport.obfs.socket, buf);
      if (!r || !*r) break;
      const UdpRecv got = **r;
      ASSERT_GE(got.len, kObfsHeaderLen);
      Dcid id;
      std::copy_n(buf.begin() + 6, kDcidLen, id.begin());
      ids.insert(id);
      std::copy_n(buf.begin(), got.len, ea.udp_buf.begin());
      TurnBetween between(ea, t0);
      packet_dispatch(ea, obfs_strip(ea.udp_buf, got.len), got.from, between.turn);
    }
  };
  pump_a();     // the answer: a's session, its confirmation out
  step(b, t0);  // b's session confirmed
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0);
  pump_a();
  ASSERT_TRUE(a.engine->sessions.contains(b.id));
  EXPECT_EQ(a.tun->held.size(), 1u);  // delivered (the adapter is flushed by a's own turn)
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids.begin(), obfs_dcid(b.engine->transport.obfs.random, loopback(a.port)));
}

}  // namespace
}  // namespace qf::mesh0::test
