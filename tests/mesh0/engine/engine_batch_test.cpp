// The mesh socket follows the configuration: batched receiving only when
// batch_io asks for it (and the status says what is in force), buffer sizes
// always the system's.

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
