/*
 * Tests for the UDP transport: binding, single and segmented sends, receives and address forms.
 * `udp_bind` tries a dual-stack `[::]` socket first and falls back to IPv4, with a note or a
 * combined error. `udp_send_to` fragments as usual, while `udp_send_packet` marks datagrams over
 * the path MTU as too-large. `udp_send_gso` sends an equal-length run in one segmented call when
 * `udp_gso_check` allows it and otherwise datagram by datagram, reporting partial progress through
 * `SendStop`. Tests that change links, MTUs or queueing need root and run on a thread inside a
 * private network namespace, so the host's interfaces stay untouched.
 */
#include "mesh0/device/transport.hpp"

#include "tests/mesh0/sockaddr_literal.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

namespace qf::mesh0 {
namespace {

using platform::SockAddr;
using platform::UdpSocket;

// Short name for the port the kernel actually bound, which `bind_addr` does not show for port 0.
std::uint16_t bound_port(const UdpTransport& t) { return udp_local_port(t); }

// Runs `body` on a thread inside a fresh network namespace (only loopback).
template <typename F>
void in_netns(const char* base, F body) {
  // The namespace object lives on the calling thread and is torn down only after `join`, so it
  // outlives `body`.
  qf::test::NetNs ns(base);
  // Only the new thread enters the namespace; the test runner's thread stays in the host
  // namespace. An `ASSERT_*` failing inside returns only from the lambda.
  std::thread th([&] {
    ASSERT_TRUE(ns.enter_this_thread());
    body();
  });
  th.join();
}

TEST(UdpBind, DualStackOnEphemeralPortKeepsPortZero) {
  auto t = udp_bind(0);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_TRUE(t->dual_stack);
  EXPECT_TRUE(t->is_v6);
  EXPECT_FALSE(t->note.has_value());
  // The requested address keeps port 0 while the socket itself was given a real ephemeral port.
  EXPECT_EQ(platform::to_string(t->bind_addr), "[::]:0");
  EXPECT_NE(bound_port(*t), 0);
  EXPECT_TRUE(udp_set_nonblocking(*t, true).has_value());
}

TEST(UdpBind, FallsBackToIpv4WhenDualStackBindFails) {
  // An IPv6-only socket holds [::]:port, so the dual-stack bind fails while
  // 0.0.0.0:port is still free.
  auto holder = *UdpSocket::create(SockAddr::Family::V6);
  // V6-only makes `[::]:port` taken only for IPv6, so the later IPv4 bind on the same port still
  // succeeds.
  ASSERT_TRUE(holder.set_v6only(true).has_value());
  ASSERT_TRUE(holder.bind(SockAddr::v6({}, 0)).has_value());
  std::uint16_t port = holder.local_addr()->port;

  auto t = udp_bind(port);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_FALSE(t->dual_stack);
  EXPECT_FALSE(t->is_v6);
  EXPECT_EQ(platform::to_string(t->bind_addr), fmt::format("0.0.0.0:{}", port));
  ASSERT_TRUE(t->note.has_value());
  // The fallback succeeds but keeps the dual-stack failure as a note naming the `[::]` port.
  EXPECT_EQ(*t->note, fmt::format("绑定 [::]:{} 失败:WSA 98 —— 端口可能已被占用,已回落为仅 IPv4 监听", port));
}

TEST(UdpBind, PortTakenOnBothPathsNamesTheIpv4Address) {
  auto first = udp_bind(0);
  ASSERT_TRUE(first.has_value());
  std::uint16_t port = bound_port(*first);
  // The same port is taken for both families, so the IPv6 and IPv4 attempts both fail and the
  // error names only the IPv4 address.
  auto second = udp_bind(port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), fmt::format("绑定 UDP 监听地址 0.0.0.0:{} 失败:Address already in use (os error 98) —— "
                                        "端口可能已被占用",
                                        port));
}

TEST(UdpSend, Ipv4DestinationOnDualStackSocketReachesIpv4Peer) {
  auto t = udp_bind(0);
  ASSERT_TRUE(t.has_value());
  auto peer = *UdpSocket::create(SockAddr::Family::V4);
  ASSERT_TRUE(peer.bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  std::vector<std::uint8_t> msg{1, 2, 3, 4};
  // A plain IPv4 destination is accepted on the dual-stack socket.
  auto sent = udp_send_to(*t, msg, *peer.local_addr());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, 4u);
  std::uint8_t buf[16];
  auto rx = peer.recv_from(buf);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->len, 4u);
  EXPECT_EQ(rx->from.port, bound_port(*t));

  // The reply arrives on the dual-stack socket from the mapped address; its
  // canonical form is the IPv4 peer again.
  ASSERT_TRUE(peer.send_to(msg, SockAddr::v4({127, 0, 0, 1}, bound_port(*t))).has_value());
  auto back = udp_recv_from(*t, buf);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(platform::to_string((*back)->from), fmt::format("[::ffff:127.0.0.1]:{}", peer.local_addr()->port));
  // Canonical form turns the mapped sender address back into the address the IPv4 peer bound.
  EXPECT_EQ(sockaddr_canonical((*back)->from), *peer.local_addr());
}

TEST(UdpSend, FailureNamesTheDestinationAsGiven) {
  QF_REQUIRE_ROOT();
  in_netns("udpsend", [] {
    auto t = udp_bind(0);
    ASSERT_TRUE(t.has_value());
    std::vector<std::uint8_t> msg{1};
    auto r = udp_send_to(*t, msg, addr("192.0.2.1:51820"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "向 192.0.2.1:51820 发送 UDP 报文失败:Network is unreachable (os error 101)");
    auto p = udp_send_packet(*t, msg, addr("192.0.2.1:51820"));
    ASSERT_FALSE(p.has_value());
    EXPECT_FALSE(p.error().is_msg_too_large());
    // The packet send wraps the same text, and the failure is not marked too-large.
    EXPECT_EQ(p.error().text(), r.error());
  });
}

TEST(UdpSend, OversizeDatagramIsMsgTooLarge) {
  auto t = udp_bind(0);
  ASSERT_TRUE(t.has_value());
  std::vector<std::uint8_t> big(65535, 0);
  auto dest = SockAddr::v4({127, 0, 0, 1}, 9);
  // 65535 bytes is more than one IPv4 UDP datagram can carry, so the kernel refuses it.
  auto p = udp_send_packet(*t, big, dest);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().is_msg_too_large());
  // The too-large error has its own fixed text; the plain send below reports the raw OS error with
  // the destination.
  EXPECT_EQ(p.error().text(), "报文超过路径 MTU(EMSGSIZE)");
  auto s = udp_send_to(*t, big, dest);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "向 127.0.0.1:9 发送 UDP 报文失败:Message too long (os error 90)");
}

struct DfCase {
  const char* what;
  bool dual_stack;  // else an IPv4-only socket
  const char* to;
  // The link MTU minus the IP and UDP headers: 20 + 8 = 28 for IPv4 and 40 + 8 = 48 for IPv6,
  // giving 1272 and 1252.
  std::size_t fits;  // largest payload within the link MTU of 1300
};

// A link of MTU 1300 towards an address behind it: a datagram one byte over
// is refused by udp_send_packet rather than fragmented, while the ordinary
// send on the same socket still fragments it (the socket's setting is back).
TEST(UdpSend, DatagramOverTheInterfaceMtuIsMsgTooLargeNotFragmented) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("udpdf");
  // Only `d0` gets addresses and the lower MTU, so sends to `.2` leave through the 1300-byte link.
  // The destination does not have to answer.
  ns.exec("ip link add d0 type veth peer name d1");
  ns.exec("ip link set d0 mtu 1300 up");
  ns.exec("ip link set d1 up");
  ns.exec("ip addr add 10.99.0.1/24 dev d0");
  // `nodad` makes the address usable at once, without waiting for duplicate address detection.
  ns.exec("ip addr add fd00:99::1/64 dev d0 nodad");
  const DfCase cases[] = {
      {"IPv4 peer on the dual-stack socket", true, "10.99.0.2:9", 1300 - 28},
      {"IPv6 peer on the dual-stack socket", true, "[fd00:99::2]:9", 1300 - 48},
      {"IPv4 peer on an IPv4-only socket", false, "10.99.0.2:9", 1300 - 28},
  };
  std::thread th([&] {
    ASSERT_TRUE(ns.enter_this_thread());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      UdpTransport t;
      if (c.dual_stack) {
        auto bound = udp_bind(0);
        ASSERT_TRUE(bound.has_value()) << bound.error();
        t = std::move(*bound);
      } else {
        auto s = UdpSocket::create(SockAddr::Family::V4);
        // Built directly rather than through `udp_bind`, which would make a dual-stack socket.
        ASSERT_TRUE(s.has_value() && s->bind(SockAddr::v4({0, 0, 0, 0}, 0)).has_value());
        t.socket = std::move(*s);
      }
      const SockAddr to = addr(c.to);
      std::vector<std::uint8_t> fits(c.fits, 7), over(c.fits + 1, 7);
      auto ok = udp_send_packet(t, fits, to);
      ASSERT_TRUE(ok.has_value()) << ok.error().text();
      EXPECT_EQ(*ok, c.fits);
      // One byte over the MTU is refused rather than fragmented on the packet path.
      auto refused = udp_send_packet(t, over, to);
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().is_msg_too_large()) << refused.error().text();
      // The plain send on the same socket still fragments the datagram, so the packet send has not
      // left its per-packet setting on the socket.
      auto fragmented = udp_send_to(t, over, to);
      ASSERT_TRUE(fragmented.has_value()) << fragmented.error();
      EXPECT_EQ(*fragmented, c.fits + 1);
    }
  });
  th.join();
}

TEST(UdpRecv, NothingWaitingIsNotAnErrorAndALongDatagramIsMarked) {
  auto t = udp_bind(0);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(udp_set_nonblocking(*t, true).has_value());
  std::uint8_t buf[8];
  // With nothing waiting on a non-blocking socket the read succeeds and yields no datagram.
  auto none = udp_recv_from(*t, buf);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::vector<std::uint8_t> msg(9, 1);
  ASSERT_TRUE(udp_send_to(*t, msg, SockAddr::v4({127, 0, 0, 1}, bound_port(*t))).has_value());
  // The 9-byte datagram does not fit the 8-byte buffer: it is flagged `too_long` with length 0 and
  // then dropped.
  auto cut = udp_recv_from(*t, buf);
  ASSERT_TRUE(cut.has_value() && cut->has_value());
  EXPECT_TRUE((*cut)->too_long);
  EXPECT_EQ((*cut)->len, 0u);
  msg.resize(8);
  ASSERT_TRUE(udp_send_to(*t, msg, SockAddr::v4({127, 0, 0, 1}, bound_port(*t))).has_value());
  auto whole = udp_recv_from(*t, buf);  // the long one is gone, the next one reads
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_FALSE((*whole)->too_long);
  EXPECT_EQ((*whole)->len, 8u);
}

struct GsoCase {
  std::vector<std::size_t> lens;
  std::uint16_t seg;
  const char* error;  // nullptr: passes
};

TEST(UdpGso, SegmentRules) {
  // 64 × 1000 = 64000 bytes is within the total limit, 65 segments is one over the segment limit,
  // and 64 × 1100 = 70400 is over 65535.
  std::vector<std::size_t> s64(64, 1000), s65(65, 1000), s64big(64, 1100);
  const GsoCase cases[] = {
      {s64, 1000, nullptr},
      {{1000, 1000, 1}, 1000, nullptr},
      {{}, 1000, "GSO 发送:段列表为空"},
      {{10}, 0, "GSO 发送:seg_size 不能为 0"},
      {s65, 1000, "GSO 发送:段数 65 超过内核上限 UDP_MAX_SEGMENTS=64"},
      {{1000, 999, 1000},
       1000,
       "GSO 发送:第 1 段长 999 ≠ seg_size 1000 —— 只有等长 run 才能用 UDP_SEGMENT,混合大小请逐发"},
      {{1000, 0}, 1000, "GSO 发送:末段长 0 非法(必须 1..=1000)"},
      {{1000, 1001}, 1000, "GSO 发送:末段长 1001 非法(必须 1..=1000)"},
      {s64big, 1100, "GSO 发送:总长 70400 超过单个 UDP GSO 缓冲上限 65535"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::uint8_t>> bufs;
    for (auto n : c.lens) bufs.emplace_back(n, 0);
    std::vector<Bytes> segs(bufs.begin(), bufs.end());
    auto r = udp_gso_check(segs, c.seg);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(UdpGso, RunArrivesAsSeparateDatagramsInOrder) {
  auto t = udp_bind(0);
  ASSERT_TRUE(t.has_value());
  auto peer = *UdpSocket::create(SockAddr::Family::V4);
  ASSERT_TRUE(peer.bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  std::vector<std::vector<std::uint8_t>> bufs{std::vector<std::uint8_t>(1200, 0), std::vector<std::uint8_t>(1200, 1),
                                              std::vector<std::uint8_t>(700, 2)};
  std::vector<Bytes> segs(bufs.begin(), bufs.end());
  for (int round = 0; round < 2; ++round) {
    // Second round: `segmented_send_ok` was cleared at the end of the first, so the run goes
    // datagram by datagram and must give the same result.
    auto r = udp_send_gso(*t, segs, 1200, *peer.local_addr());
    ASSERT_TRUE(r.has_value()) << r.error();
    // 1200 + 1200 + 700 = 3100.
    EXPECT_EQ(*r, 3100u);
    std::uint8_t buf[2000];
    for (int i = 0; i < 3; ++i) {
      auto rx = peer.recv_from(buf);
      ASSERT_TRUE(rx.has_value());
      EXPECT_EQ(rx->len, i == 2 ? 700u : 1200u);
      // Each buffer was filled with its index, so this checks the arrival order.
      EXPECT_EQ(buf[0], i);
    }
    t->segmented_send_ok = false;  // second round: the per-datagram batch path
  }
}

// Datagrams that wait on `peer`, taken off without blocking.
int drain(UdpSocket& peer) {
  std::uint8_t buf[2000];
  int n = 0;
  while (peer.recv_from(buf)) ++n;
  return n;
}

UdpSocket loopback_peer() {
  auto peer = *UdpSocket::create(SockAddr::Family::V4);
  EXPECT_TRUE(peer.bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  // Non-blocking, so `drain` can stop when nothing is left to read.
  EXPECT_TRUE(peer.set_nonblocking(true).has_value());
  return peer;
}

// A loopback that lets datagrams through slowly and a send buffer as small as
// the system allows: the batched call stops part of the way. The failure
// says how many went out (those arrive, and only those) and that the buffer
// was full.
TEST(UdpGso, RunStoppedByAFullSendBufferSaysHowFarItGot) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("sndbuf");
  // A 100 kbit/s token bucket on loopback drains the send buffer slowly, so a burst fills it.
  ASSERT_EQ(ns.exec("tc qdisc add dev lo root tbf rate 100kbit burst 1600 limit 1000000"), 0);
  std::thread th([&] {
    ASSERT_TRUE(ns.enter_this_thread());
    auto t = udp_bind(0);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(udp_set_nonblocking(*t, true));
    // Forces the per-datagram path, where the send can stop partway and report how many left.
    t->segmented_send_ok = false;
    const int one = 1;
    // A 1-byte send buffer is raised by the kernel to its minimum, which is still far smaller than
    // 20 × 1000 bytes.
    ASSERT_EQ(::setsockopt(t->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &one, sizeof one), 0);
    UdpSocket peer = loopback_peer();
    std::vector<std::vector<std::uint8_t>> bufs(20, std::vector<std::uint8_t>(1000, 7));
    std::vector<Bytes> segs(bufs.begin(), bufs.end());
    SendStop stop;
    auto r = udp_send_gso(*t, segs, 1000, *peer.local_addr(), &stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(stop.would_block);
    // Some datagrams went out and some did not: the count is strictly between 0 and 20.
    EXPECT_GT(stop.sent, 0u);
    EXPECT_LT(stop.sent, 20u);
    // All that went arrives, however slowly the shaped loopback lets it go.
    int arrived = 0;
    EXPECT_TRUE(qf::test::eventually(
        [&] {
          arrived += drain(peer);
          return arrived >= static_cast<int>(stop.sent);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    // Not only at least but exactly `stop.sent`: nothing beyond the reported count was sent.
    EXPECT_EQ(arrived, static_cast<int>(stop.sent));
    // A single datagram into the full buffer says so too.
    for (int i = 0; i < 8 && udp_send_to(*t, bufs[0], *peer.local_addr()); ++i) {
    }
    SendStop single;
    EXPECT_FALSE(udp_send_to(*t, bufs[0], *peer.local_addr(), &single).has_value());
    EXPECT_TRUE(single.would_block);
  });
  th.join();
}

// Segments the route cannot take whole (the loopback's MTU is smaller) are
// refused by the segmented send: the run goes out as separate datagrams and
// the socket makes no further segmented send.
TEST(UdpGso, SegmentsTooLargeForTheRouteStopSegmentedSends) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("sndmtu");
  // A 1400-byte segment plus 28 bytes of headers does not fit a 1400-byte MTU, while a 1000-byte
  // one does.
  ASSERT_EQ(ns.exec("ip link set lo mtu 1400"), 0);
  std::thread th([&] {
    ASSERT_TRUE(ns.enter_this_thread());
    auto t = udp_bind(0);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(udp_set_nonblocking(*t, true));
    UdpSocket peer = loopback_peer();
    std::vector<std::vector<std::uint8_t>> small(3, std::vector<std::uint8_t>(1000, 1));
    std::vector<std::vector<std::uint8_t>> large(3, std::vector<std::uint8_t>(1400, 2));
    std::vector<Bytes> small_run(small.begin(), small.end()), large_run(large.begin(), large.end());
    ASSERT_TRUE(udp_send_gso(*t, small_run, 1000, *peer.local_addr()).has_value());
    EXPECT_EQ(t->segmented_sends, 1u);  // the route segments runs that fit
    // The segmented call is refused, the same run is sent as separate datagrams instead, and the
    // full 3 × 1400 = 4200 is reported.
    auto r = udp_send_gso(*t, large_run, 1400, *peer.local_addr());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 4200u);
    EXPECT_FALSE(t->segmented_send_ok);
    // Later runs skip segmentation even when they would fit, so the count stays at 1.
    ASSERT_TRUE(udp_send_gso(*t, small_run, 1000, *peer.local_addr()).has_value());
    EXPECT_EQ(t->segmented_sends, 1u);
    // 3 small, 3 large and 3 small datagrams all arrive: 9.
    EXPECT_EQ(drain(peer), 9);
  });
  th.join();
}

TEST(SockAddrCanonical, Table) {
  // Mapped and compatible IPv4 forms (`::ffff:a.b.c.d` and `::a.b.c.d`) become plain IPv4, while
  // `::1` and `::` stay IPv6 and scope ids are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5"},
      {"[::10.0.0.1]:5", "10.0.0.1:5"},
      {"[::0.0.0.2]:5", "0.0.0.2:5"},
      {"[::1]:5", "[::1]:5"},
      {"[::]:5", "[::]:5"},
      {"[fe80::1%7]:5", "[fe80::1]:5"},
      {"[2001:db8::1]:5", "[2001:db8::1]:5"},
      {"10.0.0.1:5", "10.0.0.1:5"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(platform::to_string(sockaddr_canonical(addr(in))), out) << in;
  auto flow = addr("[2001:db8::1]:5");
  flow.flowinfo = 9;
  // The flow label is cleared as well, so two canonical forms can be compared field by field.
  EXPECT_EQ(sockaddr_canonical(flow).flowinfo, 0u);
}

TEST(SockAddrSame, Table) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  // Addresses compare after canonicalising, so scope ids are ignored but the port and the address
  // bytes still count.
  const Case cases[] = {
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5", true},
      {"[::10.0.0.1]:5", "10.0.0.1:5", true},
      {"[::1]:5", "0.0.0.1:5", false},
      {"[fe80::1%1]:5", "[fe80::1%2]:5", true},
      {"10.0.0.1:5", "10.0.0.1:6", false},
      {"10.0.0.1:5", "10.0.0.2:5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sockaddr_same(addr(c.a), addr(c.b)), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qf::mesh0
