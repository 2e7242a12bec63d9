// The engine with an adapter that carries offload headers: super-frames read
// from it are split before sealing, and coalesced writes are refused by an
// adapter without offload headers.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/log.hpp"
#include "mesh0/device/tun_offload.hpp"
#include "tests/support/log_capture.hpp"

namespace qf::mesh0::test {
namespace {

// An IPv4 TCP packet from `src` to `dst` with `payload` bytes; header
// checksums are left for the split to fill in.
std::vector<std::uint8_t> tcp_packet(std::uint32_t src, std::uint32_t dst, std::size_t payload) {
  auto p = ipv4_packet(src, dst, 40 + payload, 0x5C);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = 0x40;  // DF, no fragment offset
  p[7] = 0;
  p[9] = 6;
  std::fill(p.begin() + 20, p.begin() + 40, 0);
  p[32] = 0x50;               // data offset 5
  p[33] = kTcpAck | kTcpPsh;  // flags
  return p;
}

std::vector<std::uint8_t> offload_frame(const VnetHdr& h, const std::vector<std::uint8_t>& pkt) {
  std::vector<std::uint8_t> f(kVnetHdrLen);
  vnet_hdr_write(h, f);
  f.insert(f.end(), pkt.begin(), pkt.end());
  return f;
}

using qf::test::LogCapture;

TEST_F(EnginePair, OffloadSuperFrameIsSplitIntoSegmentsForThePeer) {
  connect();
  a.engine->tun_offload = true;
  a.engine->tun_buf.resize(kVnetFrameMax);  // a device with offload headers reads whole frames
  auto frame =
      offload_frame({kVnetFlagNeedsCsum, kVnetGsoTcpV4, 40, 1000, 20, 16, 0}, tcp_packet(a.vtep, b.vtep, 2500));
  a.tun->inbound.push_back(frame);
  EXPECT_EQ(step(a, t0).outbound, 1u);
  step(b, t0);
  ASSERT_EQ(b.tun->written.size(), 3u);
  const std::size_t want[] = {1040, 1040, 540};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = tcp_view_parse(b.tun->written[i]);
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(b.tun->written[i].size(), want[i]);
    EXPECT_EQ(v->seq, i * 1000);
    EXPECT_EQ((v->flags & kTcpPsh) != 0, i == 2);
  }
  const auto& c = a.engine->counters;
  EXPECT_EQ(c.tun_read_calls, 1u);
  EXPECT_EQ(c.tun_read_bytes, frame.size());
  EXPECT_EQ(c.tun_read_hist[1], 1u);
  EXPECT_EQ(a.engine->peers.at(b.id).counters.tx_packets, 3u);
  EXPECT_EQ(c.tun_frame_split_drops, 0u);
}

TEST_F(EnginePair, OffloadFrameThatCannotBeSplitIsDroppedAndCounted) {
  connect();
  a.engine->tun_offload = true;
  LogCapture cap;
  a.tun->inbound.push_back({1, 2, 3, 4, 5});
  a.tun->inbound.push_back(offload_frame({0, kVnetGsoTcpV6, 0, 1000, 0, 0, 0}, tcp_packet(a.vtep, b.vtep, 100)));
  EXPECT_EQ(step(a, t0).outbound, 2u);
  step(b, t0);
  EXPECT_TRUE(b.tun->written.empty());
  EXPECT_EQ(a.engine->counters.tun_frame_split_drops, 2u);
  EXPECT_TRUE(cap.has("WARN qf_mesh0::mesh0::engine: batch_io:TUN 帧拆段失败,整帧丢弃("));
  EXPECT_TRUE(cap.has("DEBUG qf_mesh0::mesh0::engine: batch_io:TUN 帧拆段失败,丢弃:vnet 头 gso_type 与 IP 版本不符"));
}

TEST_F(EnginePair, PendingDeliveriesAreRefusedAsCoalescedFramesByAPlainAdapter) {
  connect();
  LogCapture cap;
  b.engine->tun_pending.emplace();
  auto p1 = tcp_packet(a.vtep, b.vtep, 300);
  a.tun->inbound.push_back(p1);
  step(a, t0);
  step(b, t0);
  ASSERT_TRUE(b.engine->tun_pending);
  ASSERT_EQ(b.engine->tun_pending->size(), 1u);
  EXPECT_EQ(b.engine->tun_pending->front(), p1);
  EXPECT_TRUE(b.tun->written.empty());
  tun_pending_write(*b.engine);
  EXPECT_FALSE(b.engine->tun_pending);
  EXPECT_TRUE(b.tun->written.empty());
  EXPECT_TRUE(cap.has("写 fake0 失败(聚合帧):接口 fake0:Windows wintun 不支持聚合帧(vnet_hdr)写入"));
}

// While deliveries are held for coalescing, only TCP segments and what
// follows one wait; a packet that cannot be merged, with nothing held
// before it, is written at once. The order of writes stays the order of
// delivery.
TEST_F(EnginePair, HeldDeliveriesStartAtTheFirstTcpSegment) {
  connect();
  b.engine->tun_pending.emplace();
  auto udp1 = ipv4_packet(a.vtep, b.vtep, 200, 0x01), udp2 = ipv4_packet(a.vtep, b.vtep, 200, 0x02);
  auto tcp = tcp_packet(a.vtep, b.vtep, 300);
  for (const auto& p : {udp1, tcp, udp2}) a.tun->inbound.push_back(p);
  step(a, t0);
  step(b, t0);
  ASSERT_TRUE(b.engine->tun_pending);
  EXPECT_EQ(*b.engine->tun_pending, (std::vector<PacketBytes>{tcp, udp2}));
  ASSERT_EQ(b.tun->written.size(), 1u);
  EXPECT_EQ(b.tun->written[0], udp1);
}

// A delivery larger than the adapter's MTU is never held for a coalesced
// write (which would carry it past the adapter's check): it goes to the
// adapter's own write, which refuses it as it would without coalescing.
TEST_F(EnginePair, HeldDeliveriesKeepTheAdaptersMtuCheck) {
  connect();
  b.engine->tun_pending.emplace();
  auto big = tcp_packet(a.vtep, b.vtep, b.tun->mtu_ + 1 - 40);  // one byte over
  a.tun->inbound.push_back(big);
  step(a, t0);
  step(b, t0);
  ASSERT_TRUE(b.engine->tun_pending);
  EXPECT_TRUE(b.engine->tun_pending->empty());
  ASSERT_EQ(b.tun->written.size(), 1u);  // the stand-in takes it; a real adapter's write refuses it
  EXPECT_EQ(b.tun->written[0], big);
}

}  // namespace
}  // namespace qf::mesh0::test
