// The mesh socket follows the configuration: batched receiving and
// segmented sends only when batch_io asks for them (and the status says what
// is in force), buffer sizes always the system's.

#include "tests/mesh0/engine/engine_fixture.hpp"
#include "mesh0/engine/engine_status.hpp"
#include "platform/socket_buffers.hpp"
#include "platform/udp_gro.hpp"

namespace qf::mesh0::test {
namespace {

TEST_F(EnginePair, BatchedReceiveOnlyWhenAskedFor) {
  for (bool asked : {false, true}) {
    batch_io = asked;
    start_both();
    const Engine& e = *a.engine;
    const int fd = e.transport.obfs.socket.socket.native_handle();
    EXPECT_EQ(e.udp_gro, asked) << asked;
    EXPECT_EQ(platform::udp_gro_enabled(fd), asked) << asked;
    auto st = status_snapshot(e, t0);
    EXPECT_EQ(st["batch_io_configured"], asked);
    EXPECT_EQ(st["udp_gro_effective"], asked);
    EXPECT_EQ(st["udp_gro_effective"], platform::udp_gro_enabled(fd));
    // Segmented sends are probed with it; the fake adapter has no offload
    // headers, so batched I/O as a whole is not in effect.
    EXPECT_EQ(e.udp_gso, asked);
    EXPECT_EQ(st["udp_gso_effective"], asked);
    EXPECT_EQ(st["tun_vnet_effective"], false);
    EXPECT_EQ(st["batch_io_effective"], false);
    EXPECT_FALSE(e.tun_offload);
  }
}

// With rx_mmsg a turn takes waiting datagrams several per call: all of a
// run arrive, in order; a datagram longer than any mesh0 packet is dropped
// and counted without disturbing the others; camouflaged datagrams are
// unwrapped as on the one-datagram path. Without it nothing changes.
TEST_F(EnginePair, MultiDatagramReceiveFollowsTheSwitch) {
  for (auto [asked, wrapped] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(testing::Message() << "rx_mmsg " << asked << " camouflage " << wrapped);
    connect();
    a.engine->transport.obfs.on = wrapped;  // A wraps what it sends; B takes either form
    Engine& eb = *b.engine;
    eb.rx_mmsg = asked;  // as the engine's binding copies underlay.rx_mmsg
    const MmsgCounters before = eb.mmsg;
    const auto unknown = eb.counters.unknown_inbound;
    constexpr std::size_t kRun = 40;
    for (std::size_t i = 0; i < kRun; ++i) a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep, 100 + i));
    step(a, t0);
    auto stray = udp_bind(0);
    ASSERT_TRUE(stray) << stray.error();
    const SockAddr to = *platform::sockaddr_parse(fmt::format("127.0.0.1:{}", b.port));
    ASSERT_TRUE(udp_send_to(*stray, std::vector<std::uint8_t>(eb.udp_buf.size() + 1, 1), to));
    a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep, 99));
    step(a, t0);
    b.tun->written.clear();
    step(b, t0);
    ASSERT_EQ(b.tun->written.size(), kRun + 1);
    for (std::size_t i = 0; i < kRun; ++i) EXPECT_EQ(b.tun->written[i].size(), 100 + i);
    EXPECT_EQ(b.tun->written[kRun].size(), 99u);
    EXPECT_EQ(eb.counters.unknown_inbound, unknown + 1);
    auto st = status_snapshot(eb, t0);
    EXPECT_EQ(st["rx_mmsg_effective"], asked);
    EXPECT_EQ(st["mmsg_unsupported"], false);
    if (!asked) {
      EXPECT_EQ(eb.mmsg.calls, 0u);
      continue;
    }
    EXPECT_EQ(eb.mmsg.msgs - before.msgs, kRun + 2);
    EXPECT_LE(eb.mmsg.calls - before.calls, 4u);  // 16 a call at most
    EXPECT_EQ(eb.mmsg.trunc_drops - before.trunc_drops, 1u);
    EXPECT_EQ(st["mmsg_trunc_drops"], 1);
  }
}

TEST(MeshSocket, BuffersStayAtTheSystemDefaults) {
  auto plain = udp_bind(0);
  ASSERT_TRUE(plain) << plain.error();
  auto want = platform::socket_buffers_get(plain->socket.native_handle());
  ASSERT_TRUE(want);
  for (std::uint32_t mb : {0u, 8u, 64u}) {
    Underlay u;
    u.listen_port = 0;
    u.sockbuf_mb = mb;
    auto s = mesh_socket_open(u);
    ASSERT_TRUE(s) << s.error();
    auto got = platform::socket_buffers_get(s->socket.native_handle());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->receive, want->receive) << mb;
    EXPECT_EQ(got->send, want->send) << mb;
  }
}

}  // namespace
}  // namespace qf::mesh0::test
