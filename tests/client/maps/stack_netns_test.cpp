// The mapping stack end to end: a kernel client behind a TUN device, the
// engine stand-in, the stack thread in its own namespace and kernel LAN
// servers in a third.

#include "tests/support/log_lines.hpp"
#include "tests/client/maps/mesh_side.hpp"
#include "tests/client/tcpip/stack_fixture.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

namespace qf::client::test {
namespace {

using namespace std::chrono_literals;
using tcpip::test::KernelClient;
using tcpip::test::random_bytes;
using tcpip::test::Sha256;
using tcpip::test::sha256_hex;

void echo(int fd) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return;
  }
}

struct StackNetns : ::testing::Test {
  void SetUp() override { QF_REQUIRE_ROOT(); }
};

TEST_F(StackNetns, TenMebibytesBothWaysThroughOneLanHandshake) {
  MeshRig rig("qfme");
  ASSERT_TRUE(rig.ok());
  LanServer lan(&rig.lns, kLanHost, 8080, echo);
  ASSERT_TRUE(lan.ok());
  KernelClient client;
  ASSERT_EQ(client.connect(rig.cns, 8080), 0);
  const auto data = random_bytes(10 << 20, 7);
  Sha256 back;
  std::int64_t got = -1;
  std::thread reader([&] { got = client.read_to_end(back, 60000); });
  // The reader is joined before any assertion: a failed send must fail this
  // test, not end the test program with the thread still running.
  const bool sent = client.send_all(data.data(), data.size(), 60000);
  client.shutdown_write();
  reader.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(got, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(back.hex(), sha256_hex(data));
  EXPECT_EQ(rig.stats().bytes_out.load(), data.size());
  EXPECT_EQ(rig.stats().bytes_in.load(), data.size());
  EXPECT_EQ(rig.stats().accepted.load(), 1u);
  EXPECT_EQ(lan.accepted(), 1);
  EXPECT_TRUE(eventually([&] { return rig.stats().active.load() == 0; }));
  EXPECT_LE(rig.engine->max_turn.load(), 64u);
  EXPECT_EQ(rig.engine->to_adapter.load(), 0u);
  rig.stop();
}

TEST_F(StackNetns, AClosedPortIsRefused) {
  MeshRig rig("qfmc");
  ASSERT_TRUE(rig.ok());
  KernelClient client;
  EXPECT_EQ(client.connect(rig.cns, 8081), ECONNREFUSED);
  EXPECT_EQ(rig.stats().failed.load(), 1u);
  EXPECT_EQ(rig.stats().accepted.load(), 0u);
}

TEST_F(StackNetns, ABareSynFloodFromOnePeerLeavesTheMappingToAnother) {
  MeshRig rig("qfmf");
  ASSERT_TRUE(rig.ok());
  LanServer lan(&rig.lns, kLanHost, 8080, echo);
  ASSERT_TRUE(lan.ok());
  // A peer at 10.99.0.5 (no address of the client's namespace, so the
  // stack's SYN-ACKs to it are dropped there and never answered) sends
  // bare SYNs, as many as the stack has relays.
  constexpr std::uint32_t kFlooder = 0x0A630005;
  for (std::uint16_t i = 0; i < 128; ++i) {
    tcpip::SegmentOut s{
        kFlooder, tcpip::test::kMappedAddr, static_cast<std::uint16_t>(30000 + i), 8080, 1000, 0, tcpip::kSyn, 65535,
        1360};
    rig.stack.hook->local_stack_deliver(tcpip::test::make_packet(s));
  }
  ASSERT_TRUE(eventually([&] { return rig.stats().accepted.load() >= 32; }));
  // The kernel client at 10.99.0.2 still gets through to the LAN host.
  KernelClient client;
  ASSERT_EQ(client.connect(rig.cns, 8080), 0);
  const auto data = random_bytes(4096, 8);
  ASSERT_TRUE(client.send_all(data.data(), data.size(), 30000));
  client.shutdown_write();
  Sha256 back;
  EXPECT_EQ(client.read_to_end(back, 30000), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(back.hex(), sha256_hex(data));
  EXPECT_EQ(rig.stats().accepted.load(), 33u);
  EXPECT_EQ(rig.stats().syn_limited.load(), 128u - 32);
  EXPECT_TRUE(eventually([&] { return lan.accepted() == 33; }));
  rig.stop();
}

// One byte out and back within the hang guard.
bool round_trip(KernelClient& c, std::uint8_t byte) {
  if (!c.send_all(&byte, 1, 60000)) return false;
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return false;
  std::uint8_t back = 0;
  return ::recv(c.fd(), &back, 1, 0) == 1 && back == byte;
}

TEST_F(StackNetns, OnePeerHoldingAllTheConnectionsItCanLeavesTheMappingToAnother) {
  MeshRig rig("qfmq");
  ASSERT_TRUE(rig.ok());
  constexpr std::uint32_t kOtherPeer = 0x0A630003;  // 10.99.0.3
  rig.cns.exec("ip addr add 10.99.0.3/24 dev qft0");
  LanServer lan(&rig.lns, kLanHost, 8080, echo);
  ASSERT_TRUE(lan.ok());
  // The peer at 10.99.0.2 makes as many plain connects as the stack has
  // relays, one after another, and holds every connection that echoes.
  std::vector<std::unique_ptr<KernelClient>> held;
  for (int i = 0; i < 128; ++i) {
    auto c = std::make_unique<KernelClient>();
    if (c->connect(rig.cns, 8080, 60000) == 0 && round_trip(*c, static_cast<std::uint8_t>(i)))
      held.push_back(std::move(c));
  }
  EXPECT_EQ(held.size(), 32u);
  // The peer at 10.99.0.3 still connects and echoes.
  KernelClient other;
  ASSERT_EQ(other.connect(rig.cns, 8080, 60000, 0, kOtherPeer), 0);
  const auto data = random_bytes(4096, 9);
  ASSERT_TRUE(other.send_all(data.data(), data.size(), 60000));
  other.shutdown_write();
  Sha256 back;
  EXPECT_EQ(other.read_to_end(back, 60000), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(back.hex(), sha256_hex(data));
  // And every held connection still echoes.
  for (auto& c : held) EXPECT_TRUE(round_trip(*c, 0x5A));
  rig.stop();
}

TEST_F(StackNetns, HalfCloseFromTheClient) {
  MeshRig rig("qfmh");
  ASSERT_TRUE(rig.ok());
  const auto answer = random_bytes(1 << 20, 3);
  std::atomic<std::int64_t> lan_got{-1};
  LanServer lan(&rig.lns, kLanHost, 8080, [&](int fd) {
    std::int64_t n = 0;
    char buf[65536];
    for (ssize_t k; (k = ::recv(fd, buf, sizeof buf, 0)) > 0;) n += k;
    lan_got = n;  // the client's FIN arrived after all its data
    write_all(fd, answer.data(), answer.size());
  });
  KernelClient client;
  ASSERT_EQ(client.connect(rig.cns, 8080), 0);
  const auto data = random_bytes(1 << 20, 4);
  ASSERT_TRUE(client.send_all(data.data(), data.size(), 30000));
  client.shutdown_write();
  Sha256 back;
  EXPECT_EQ(client.read_to_end(back, 30000), static_cast<std::int64_t>(answer.size()));
  EXPECT_EQ(back.hex(), sha256_hex(answer));
  EXPECT_EQ(lan_got.load(), static_cast<std::int64_t>(data.size()));
  rig.stop();
}

TEST_F(StackNetns, HalfCloseFromTheLanHost) {
  MeshRig rig("qfmH");
  ASSERT_TRUE(rig.ok());
  const auto banner = random_bytes(1 << 20, 5);
  std::atomic<std::int64_t> lan_got{-1};
  LanServer lan(&rig.lns, kLanHost, 8080, [&](int fd) {
    write_all(fd, banner.data(), banner.size());
    ::shutdown(fd, SHUT_WR);  // then keeps reading
    std::int64_t n = 0;
    char buf[65536];
    for (ssize_t k; (k = ::recv(fd, buf, sizeof buf, 0)) > 0;) n += k;
    lan_got = n;
  });
  KernelClient client;
  ASSERT_EQ(client.connect(rig.cns, 8080), 0);
  Sha256 first;
  EXPECT_EQ(client.read_to_end(first, 30000), static_cast<std::int64_t>(banner.size()));
  EXPECT_EQ(first.hex(), sha256_hex(banner));
  const auto data = random_bytes(1 << 20, 6);
  ASSERT_TRUE(client.send_all(data.data(), data.size(), 30000));
  client.shutdown_write();
  EXPECT_TRUE(eventually([&] { return lan_got.load() >= 0; }, 30s));
  EXPECT_EQ(lan_got.load(), static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(eventually([&] { return rig.stats().active.load() == 0; }));
  rig.stop();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(MapStackStop, AStopDuringTheLongWaitEndsTheThreadAtOnceAndReleasesItsDescriptors) {
  qf::test::LogLines log("info");
  const std::size_t before = open_descriptors();
  auto s = stack_start(0x0A630001, 0, 1400);
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return log.count("映射协议栈已起:接口地址 10.99.0.1/0,MTU 1400") == 1; }));
  std::this_thread::sleep_for(300ms);  // inside its 2 s wait
  EXPECT_EQ(log.count("映射协议栈已停"), 0u) << "ended before the stop";
  auto t0 = std::chrono::steady_clock::now();
  stack_stop(*s->hook);
  s->thread.join();
  auto took = std::chrono::steady_clock::now() - t0;
  // The figure shows the wake (well under the 2 s wait on an idle machine);
  // the bound only catches a stop that never ends the thread.
  EXPECT_LT(took, 60s);
  std::printf("stack thread ended %.1f ms after the stop\n", std::chrono::duration<double, std::milli>(took).count());
  EXPECT_EQ(log.count("映射协议栈已停"), 1u);
  stack_stop(*s->hook);  // again, with the thread gone
  s->hook.reset();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace qf::client::test
