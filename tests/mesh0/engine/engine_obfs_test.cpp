// Two engines with traffic camouflage on: every datagram on the wire carries
// the shell, and the receive side takes it off before dispatch.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/device/obfs.hpp"

namespace qf::mesh0::test {
namespace {

UdpTransport bound_socket() {
  auto s = udp_bind(0);
  EXPECT_TRUE(s);
  EXPECT_TRUE(udp_set_nonblocking(*s, true));
  return std::move(*s);
}

SockAddr loopback(std::uint16_t port) { return *platform::sockaddr_parse(fmt::format("127.0.0.1:{}", port)); }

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
  EXPECT_EQ(a.engine->peers.at(b.id).tx_bytes, 200u);  // counted without the shell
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

}  // namespace
}  // namespace qf::mesh0::test
